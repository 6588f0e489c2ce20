// tests/support/test_files.cpp: the documentation walker, temp_dir and
// scoped_env.
#include "support/test_files.h"

#include <algorithm>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

// Gives tests sorted file lists, file contents, a temporary directory and environment changes that
// end with their scope. html_files keeps a stack of directories instead of recursing, skips what
// it cannot open or stat, and sorts last because readdir promises no order. temp_dir and
// scoped_env undo their work in their destructors.
std::vector<std::string>
html_files(const std::string &top)
{
    std::vector<std::string> files, dirs = {top};
    while (!dirs.empty()) {
        std::string d = dirs.back();
        dirs.pop_back();
        DIR *dp = opendir(d.c_str());
        if (!dp)
            continue;
        while (dirent *e = readdir(dp)) {
            std::string n = e->d_name;
            if (n == "." || n == "..")
                continue;
            std::string path = d + "/" + n;
            struct stat st;
            if (lstat(path.c_str(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode))
                dirs.push_back(path);
            else if (S_ISREG(st.st_mode) &&
                     (n.ends_with(".html") || n.ends_with(".htm")))
                files.push_back(path);
        }
        closedir(dp);
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string
file_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

static constexpr char TEMP_PREFIX[] = "/tmp/zemta-";

temp_dir::temp_dir(const std::string &name)
{
    std::string tmpl = TEMP_PREFIX + name + "-XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl must be writable; path is set only on success.
    if (mkdtemp(tmpl.data())) {
        path = tmpl;
        // mkdtemp creates the directory with mode 0700, which would keep other users out.
        chmod(path.c_str(), 0755);
    }
}

temp_dir::~temp_dir()
{
    // Only what the constructor made: an empty path must not remove "".
    if (path.rfind(TEMP_PREFIX, 0) != 0)
        return;
    std::error_code ec;
    // The error_code form reports failure without throwing, as a destructor needs.
    std::filesystem::remove_all(path, ec);
}

void
scoped_env::set(const char *name, std::optional<std::string> value)
{
    // Only the first set of a name saves its value, so a second one cannot overwrite what is to be
    // restored; nullopt records that it was unset.
    if (!saved_.count(name)) {
        const char *old = std::getenv(name);
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

scoped_env::~scoped_env()
{
    for (const auto &[name, value] : saved_)
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
}

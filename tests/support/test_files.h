// tests/support/test_files.h: small helpers several test files share: the
// HTML files of an installed documentation tree, temporary directories,
// and environment variables set for one scope.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Every regular *.html and *.htm file below `top` (symbolic links are not
// followed), sorted; empty when there is none.
std::vector<std::string> html_files(const std::string &top);

// The bytes of a file; empty when it cannot be read.
std::string file_bytes(const std::string &path);

// A directory "/tmp/zemta-NAME-XXXXXX", readable by every user (the FTP
// servers' unprivileged processes walk into it), removed with everything
// in it by the destructor. path is empty when none could be made.
struct temp_dir {
    std::string path;
    explicit temp_dir(const std::string &name = "test");
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
};

// Sets environment variables for one scope and puts the old values back.
class scoped_env {
  public:
    scoped_env() = default;
    scoped_env(const scoped_env &) = delete;
    scoped_env &operator=(const scoped_env &) = delete;
    void set(const char *name, std::optional<std::string> value);
    ~scoped_env();

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

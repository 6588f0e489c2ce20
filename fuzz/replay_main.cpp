// fuzz/replay_main.cpp: runs a fuzz target over the files given on the
// command line (or every file of the directories given), so the seed corpus
// and every reproducer are replayed by the ordinary test build.
#include "fuzz/fuzz.h"

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

static int
run_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    std::string data = ss.str();
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(data.data()),
                           data.size());
    return 0;
}

int
main(int argc, char **argv)
{
    int failures = 0, runs = 0;
    for (int i = 1; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            std::fprintf(stderr, "no such corpus: %s\n", argv[i]);
            failures++;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            failures += run_file(argv[i]);
            runs++;
            continue;
        }
        DIR *d = opendir(argv[i]);
        while (dirent *e = d ? readdir(d) : nullptr) {
            if (e->d_name[0] == '.')
                continue;
            failures += run_file(std::string(argv[i]) + "/" + e->d_name);
            runs++;
        }
        if (d)
            closedir(d);
    }
    std::printf("replayed %d inputs\n", runs);
    return failures ? 1 : 0;
}

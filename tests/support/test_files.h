// tests/support/test_files.h: small helpers several test files share: the
// HTML files of an installed documentation tree, and environment variables
// set for one scope.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Every regular *.html and *.htm file below `top` (symbolic links are not
// followed), sorted; empty when there is none.
std::vector<std::string> html_files(const std::string &top);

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

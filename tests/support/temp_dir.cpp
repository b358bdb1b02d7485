/*
 * Gives tests whole-file access, path checks and temporary folders. TempDir makes its folder on
 * construction and removes the tree on destruction; TempDirTest owns one from SetUp to TearDown
 * and keeps its path in dir_.
 */
#include "tests/support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace nuv::test {

namespace fs = std::filesystem;

void PutFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

std::string GetFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Exists(const std::string& path) {
    struct stat st{};
    // lstat looks at a link itself rather than its target, which is why a dangling one still
    // counts.
    return ::lstat(path.c_str(), &st) == 0;
}

mode_t FileMode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> r;
    // Throws filesystem_error when the folder cannot be opened.
    for (auto& e : fs::directory_iterator(folder)) r.push_back(e.path().filename().string());
    std::sort(r.begin(), r.end());
    return r;
}

void UseAsHome(const std::string& folder) {
    ::setenv("HOME", folder.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
}

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl then holds the real name.
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    // With an error_code, remove_all reports a file system error instead of throwing, which would
    // terminate the program from a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void TempDirTest::SetUp() {
    tmp_ = std::make_unique<TempDir>(prefix_);
    ASSERT_FALSE(tmp_->Path().empty()) << "cannot make a temporary folder";
    dir_ = tmp_->Path();
}

void TempDirTest::TearDown() { tmp_.reset(); }

}  // namespace nuv::test

// Temporary folders and whole-file helpers for tests that work on real
// files: a fresh folder per test, removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace nuv::test {

// Writes content to path as raw bytes, replacing what was there.
void PutFile(const std::string& path, const std::string& content);
// The whole file as raw bytes; empty when it cannot be read.
std::string GetFile(const std::string& path);
// Whether something (a file, a folder, even a dangling link) is at path.
bool Exists(const std::string& path);
// Permission bits (07777) of path; 0 when it cannot be stat'ed.
mode_t FileMode(const std::string& path);
// Names in folder, sorted.
std::vector<std::string> FolderEntries(const std::string& folder);
// Makes folder this process's HOME (where ALSA reads .asoundrc) and its
// XDG_RUNTIME_DIR: the PulseAudio client that ALSA's default configuration
// loads otherwise makes a /tmp/pulse-* folder that nobody removes.
void UseAsHome(const std::string& folder);

// A fresh folder /tmp/<prefix>_XXXXXX. Path() is empty if it could not be
// made. The folder and its contents go at destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Fixture base: dir_ is a fresh temporary folder during each test.
class TempDirTest : public ::testing::Test {
protected:
    explicit TempDirTest(std::string prefix) : prefix_(std::move(prefix)) {}
    void SetUp() override;
    void TearDown() override;

    std::string P(const std::string& name) const { return dir_ + "/" + name; }
    std::vector<std::string> Entries() const { return FolderEntries(dir_); }
    static void Put(const std::string& path, const std::string& content) { PutFile(path, content); }
    static std::string Get(const std::string& path) { return GetFile(path); }
    static mode_t Mode(const std::string& path) { return FileMode(path); }

    std::string dir_;

private:
    std::string prefix_;
    std::unique_ptr<TempDir> tmp_;
};

}  // namespace nuv::test

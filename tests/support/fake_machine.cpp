/*
 * Carries out the changes that package tools make on disk, all below one temporary root: shell
 * scripts, a dpkg folder and a chain of profile links. Files and links that get replaced are first
 * made under a ".new" name and then renamed over the old one.
 */
#include "support/fake_machine.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>

namespace zelvo_test {

namespace fs = std::filesystem;

namespace {

// Sets the modification time of `path` far back.
void age(const fs::path& path) {
    // UTIME_OMIT leaves the access time alone; the second entry sets the modification time to
    // September 2020.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
        throw std::runtime_error("cannot set the times of " + path.string());
    }
}

}  // namespace

// The new file is written and closed beside the old one, so the rename stays within one file
// system and a reader finds either the old content or the whole new one.
void FakeMachine::replace(const fs::path& file, const std::string& content) {
    fs::path next = file;
    next += ".new";
    std::FILE* out = std::fopen(next.c_str(), "w");
    if (out == nullptr) {
        throw std::runtime_error("cannot write " + next.string());
    }
    std::fputs(content.c_str(), out);
    std::fclose(out);
    fs::rename(next, file);
}

void FakeMachine::program(const std::string& name, const std::string& script) const {
    write("bin/" + name, "#!/bin/sh\n" + script, true);
}

void FakeMachine::recording_program(const std::string& name, const std::string& script) const {
    fs::create_directories(root() / "runs");
    // The arguments are logged before the script's own lines, so a run is counted even when the
    // script exits early.
    program(name, "echo \"$@\" >> '" + (root() / "runs" / name).string() + "'\n" + script);
}

std::string FakeMachine::runs(const std::string& name) const {
    return read_file(root() / "runs" / name);
}

void FakeMachine::dpkg(const std::string& status,
                       std::initializer_list<const char*> journal) const {
    write("dpkg/status", status);
    write("dpkg/lock", "");
    fs::create_directories(admin_dir() / "updates");
    for (const char* entry : journal) {
        write(std::string("dpkg/updates/") + entry, status);
    }
    // Comes last, because creating an entry renews the folder's modification time.
    age(admin_dir() / "updates");
}

void FakeMachine::guix_profile() const {
    fs::create_directories(home());
    fs::create_directories(root() / "profiles");
    switch_generation(1);
    fs::create_symlink(root() / "profiles/guix-profile", home() / ".guix-profile");
}

void FakeMachine::switch_generation(int generation) const {
    const fs::path profiles = root() / "profiles";
    const std::string link = "guix-profile-" + std::to_string(generation) + "-link";
    fs::create_directories(store_item(generation));
    // On a roll-back, such as 1, 2, then 1 again, the numbered link already exists and creating it
    // again would throw.
    if (!fs::is_symlink(profiles / link)) {
        fs::create_symlink(store_item(generation), profiles / link);
    }
    fs::create_symlink(link, profiles / "guix-profile.new");
    // Renaming replaces the link itself and does not follow it, so the profile never goes missing
    // in between.
    fs::rename(profiles / "guix-profile.new", profiles / "guix-profile");
}

}  // namespace zelvo_test

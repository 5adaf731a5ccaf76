// The real program on a virtual display, playing through a private sound server.
#pragma once

#include "sound_server.h"

#include <csignal>

namespace server {

class ProgramOnServer {
public:
    // Starts klavetta with the server's environment and SDL_AUDIODRIVER=driver, and waits
    // for its window; nullptr with the reason in *why.
    static std::unique_ptr<ProgramOnServer>
    Start(const e2e::VirtualDisplay& display, const SoundServer& server, const std::string& driver,
          const std::filesystem::path& dir, std::string* why,
          const std::vector<std::string>& args = {});
    bool Alive() { return child_->Alive(); }
    pid_t pid() const { return child_->pid(); }

    bool Press(e2e::Point at, int button = 1);
    bool Release(int button = 1);
    bool Click(e2e::Point at, int button = 1);
    // The log as the user copies it (click, Ctrl+A, Ctrl+C, xclip).
    std::optional<std::string> CopyLog();
    // Waits until the copied log holds `text`; the last copy either way.
    std::optional<std::string> WaitForLog(const std::string& text,
                                          std::chrono::milliseconds timeout);
    // SIGTERM; the exit code (-1: it did not end in time).
    int Terminate() { return child_->Stop(SIGTERM, 20s); }
    std::string ErrorOutput() const;

private:
    bool Xdotool(const std::vector<std::string>& words);
    std::unique_ptr<Child> child_;
    std::string display_;
    unsigned long window_ = 0;
    std::filesystem::path log_;
};

} // namespace server

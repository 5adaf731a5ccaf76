// The real program on a virtual display, playing through a private sound server.
#pragma once

#include "sound_server.h"

namespace server {

class ProgramOnServer {
public:
    // Starts klavetta with the server's environment (and `env` over it) and
    // SDL_AUDIODRIVER=driver, and waits for its window; nullptr with the reason in *why.
    static std::unique_ptr<ProgramOnServer>
    Start(const e2e::VirtualDisplay& display, const SoundServer& server, const std::string& driver,
          const std::filesystem::path& dir, std::string* why,
          const std::vector<std::string>& args = {},
          const std::map<std::string, std::string>& env = {});
    bool Alive() { return program_->Alive(); }
    pid_t pid() const { return program_->pid(); }

    // Each false when xdotool failed.
    bool Press(e2e::Point at, int button = 1);
    // The pointer moved there first, then pressed in a command of its own, so that a press
    // can be timed alone.
    bool MoveTo(e2e::Point at);
    bool PressWhereItIs(int button = 1);
    bool Release(int button = 1);
    bool Click(e2e::Point at, int button = 1);
    // The log as the user copies it (click, Ctrl+A, Ctrl+C, xclip).
    std::optional<std::string> CopyLog() { return program_->CopyLog(); }
    // Waits until the copied log holds `text`; the last copy either way.
    std::optional<std::string> WaitForLog(const std::string& text,
                                          std::chrono::milliseconds timeout);
    // SIGTERM; the exit code (-1: it did not end in time).
    int Terminate() { return program_->Terminate(20s); }
    std::string ErrorOutput() const { return program_->ErrorOutput(); }

private:
    std::unique_ptr<e2e::Program> program_;
};

} // namespace server

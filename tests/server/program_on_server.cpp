/*
 * Runs the program against a private sound server and drives it with xdotool. Start merges the
 * server's environment with the driver and hands over to e2e::Program, which the mouse and log
 * methods then call. A button pressed by Press or PressWhereItIs stays down until Release is
 * called with the same number.
 */
#include "program_on_server.h"

#include <thread>

namespace server {

std::unique_ptr<ProgramOnServer>
ProgramOnServer::Start(const e2e::VirtualDisplay& display, const SoundServer& server,
                       const std::string& driver, const std::filesystem::path& dir,
                       std::string* why, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env) {
    auto audioEnv = server.clientEnv();
    // Set after the copy of the server's environment, so the driver asked for replaces one named
    // there.
    audioEnv["SDL_AUDIODRIVER"] = driver;
    auto program =
        e2e::Program::Start(display, {dir / "klavetta.log", {}, audioEnv, args, env}, why);
    if (!program) return nullptr;
    auto onServer = std::unique_ptr<ProgramOnServer>(new ProgramOnServer);
    onServer->program_ = std::move(program);
    return onServer;
}

bool ProgramOnServer::Press(e2e::Point at, int button) {
    return program_->Pointer(at, {"mousedown", std::to_string(button)});
}

bool ProgramOnServer::MoveTo(e2e::Point at) {
    return program_->Pointer(at, {});
}

bool ProgramOnServer::PressWhereItIs(int button) {
    return program_->Xdotool({"mousedown", std::to_string(button)});
}

bool ProgramOnServer::Release(int button) {
    return program_->Xdotool({"mouseup", std::to_string(button)});
}

bool ProgramOnServer::Click(e2e::Point at, int button) {
    return program_->Pointer(at, {"click", std::to_string(button)});
}

std::optional<std::string> ProgramOnServer::WaitForLog(const std::string& text,
                                                       std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<std::string> log;
    // The log is copied at least once, even with a zero timeout, and a program that has ended cuts
    // the wait short. The result may lack the text, or be nullopt if the last copy failed, so
    // callers must search it themselves.
    do {
        log = CopyLog();
        if (log && log->find(text) != std::string::npos) return log;
        std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline && Alive());
    return log;
}

} // namespace server

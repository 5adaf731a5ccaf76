#include "program_on_server.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace server {

std::unique_ptr<ProgramOnServer>
ProgramOnServer::Start(const e2e::VirtualDisplay& display, const SoundServer& server,
                       const std::string& driver, const std::filesystem::path& dir,
                       std::string* why, const std::vector<std::string>& args) {
    auto program = std::unique_ptr<ProgramOnServer>(new ProgramOnServer);
    program->display_ = display.name();
    program->log_ = dir / "klavetta.log";
    auto env = server.clientEnv();
    env["DISPLAY"] = display.name();
    env["WAYLAND_DISPLAY"] = "";
    env["QT_QPA_PLATFORM"] = "xcb";
    env["SDL_AUDIODRIVER"] = driver;
    std::vector<std::string> argv{e2e::BuiltPrograms().klavetta};
    argv.insert(argv.end(), args.begin(), args.end());
    program->child_ = Child::Spawn(argv, env, program->log_);
    if (!program->child_) {
        *why = "cannot start " + e2e::BuiltPrograms().klavetta;
        return nullptr;
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (program->window_ == 0) {
        if (!program->child_->Alive() || std::chrono::steady_clock::now() >= deadline) {
            *why = "no window appeared; program output:\n" + program->ErrorOutput();
            return nullptr;
        }
        const auto found = e2e::Run({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                                     std::to_string(program->child_->pid()), "--name",
                                     "^Klavetta \\(based on Unseen BASS DLL\\)$"},
                                    {{"DISPLAY", display.name()}}, 5s);
        if (found.exitCode == 0 && !found.out.empty())
            program->window_ = std::strtoul(found.out.c_str(), nullptr, 10);
        else
            std::this_thread::sleep_for(50ms);
    }
    program->Xdotool({"windowfocus", "--sync", std::to_string(program->window_)});
    return program;
}

bool ProgramOnServer::Xdotool(const std::vector<std::string>& words) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), words.begin(), words.end());
    return e2e::Run(argv, {{"DISPLAY", display_}}, 10s).exitCode == 0;
}

bool ProgramOnServer::Press(e2e::Point at, int button) {
    return Xdotool({"mousemove", "--window", std::to_string(window_), std::to_string(at.x),
                    std::to_string(at.y), "mousedown", std::to_string(button)});
}

bool ProgramOnServer::Release(int button) {
    return Xdotool({"mouseup", std::to_string(button)});
}

bool ProgramOnServer::Click(e2e::Point at, int button) {
    return Xdotool({"mousemove", "--window", std::to_string(window_), std::to_string(at.x),
                    std::to_string(at.y), "click", std::to_string(button)});
}

std::optional<std::string> ProgramOnServer::CopyLog() {
    Click(e2e::kLog);
    Xdotool({"key", "--delay", "12", "ctrl+a", "ctrl+c"});
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline && Alive()) {
        const auto r = e2e::Run({"xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"},
                                {{"DISPLAY", display_}}, 10s);
        if (r.exitCode == 0) return r.out;
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

std::optional<std::string> ProgramOnServer::WaitForLog(const std::string& text,
                                                       std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<std::string> log;
    do {
        log = CopyLog();
        if (log && log->find(text) != std::string::npos) return log;
        std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline && Alive());
    return log;
}

std::string ProgramOnServer::ErrorOutput() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace server

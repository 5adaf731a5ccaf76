// The program as a screen reader meets it: a private session bus, the accessibility bus it
// starts (at-spi-bus-launcher and its registry), and a probe (atspi_probe.py) that reads
// the program's tree, presses its buttons and hears its text change through that bus, as
// such a reader does.
#pragma once

#include "session.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// One node of the tree as the probe reads it.
struct AccessibleNode {
    int depth = 0;
    std::string role; // AT-SPI's role name: "push button", "text", "label", ...
    std::string name;
    std::vector<std::string> actions;
    std::string description;
    std::vector<std::string> labelledBy; // the names of the nodes that label it
    std::optional<std::string> text;     // for a node with text
};

// The probe's lines back into nodes; nullopt, with the line, on one it cannot read.
std::optional<std::vector<AccessibleNode>> ParseTree(const std::string& printed, std::string* why);

class AccessibilityBus {
public:
    // The session bus with the accessibility bus up behind it, on that display; nullptr with
    // the reason in *why when dbus-daemon, at-spi2-core or the probe's Python bindings are
    // missing.
    static std::unique_ptr<AccessibilityBus> Start(const VirtualDisplay& display, std::string* why);

    // What the program needs to describe itself on this bus (Qt does so only when asked).
    std::map<std::string, std::string> programEnv() const;

    // The tree of the program with that process id, read once it shows a node of that role
    // and name ("push button:La A"); the probe's lines in *printed. nullopt, with the
    // probe's words in *why, when none came.
    std::optional<std::vector<AccessibleNode>> Tree(pid_t pid, const std::string& roleAndName,
                                                    std::string* printed, std::string* why) const;
    // Does the press action of the node of that role and name; false with the probe's words.
    bool Press(pid_t pid, const std::string& roleAndName, std::string* why) const;

    // The texts inserted into a node of a role and name, in any program on the bus, from the
    // watch's start until one holds the text awaited.
    class TextWatch {
    public:
        // Each text in the order inserted, once the awaited one came; nullopt, with what the
        // probe said, when it did not within the timeout.
        std::optional<std::vector<std::string>> Wait(std::chrono::milliseconds timeout,
                                                     std::string* why);

    private:
        friend class AccessibilityBus;
        Process probe_;
        std::filesystem::path output_;
    };
    // Listening once it returns; nullptr with the reason in *why.
    std::unique_ptr<TextWatch> WatchText(const std::string& roleAndName, const std::string& awaited,
                                         std::chrono::milliseconds timeout, std::string* why) const;

private:
    AccessibilityBus() = default;
    std::map<std::string, std::string> probeEnv() const;
    RunResult Probe(const std::vector<std::string>& args) const;

    std::unique_ptr<TempDir> runtime_;
    Process sessionBus_; // dbus-daemon, in a group of its own with what it starts
    std::string sessionAddress_;
    std::string accessibilityAddress_;
};

} // namespace e2e

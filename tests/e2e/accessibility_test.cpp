// The window as a screen reader reads it: the real program on its display, read through the
// accessibility bus by a probe that asks what such a reader asks (atspi_probe.py).
#include "accessibility_bus.h"
#include "played.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <regex>

namespace e2e {
namespace {

// The keys as a reader names them, left to right: each caption's two lines joined by a
// blank. The first key's caption is the one the start-up gives it.
constexpr const char* kKeyNames[] = {"Do3 C", "Do# C#",  "Ré D", "Ré# D#", "Mi E", "Fa F", "Fa# F#",
                                     "Sol G", "Sol# G#", "La A", "La# A#", "Si B", "Do C"};

const AccessibleNode* Find(const std::vector<AccessibleNode>& tree, const std::string& role,
                           const std::function<bool(const AccessibleNode&)>& which) {
    const auto found = std::find_if(tree.begin(), tree.end(), [&](const AccessibleNode& node) {
        return node.role == role && which(node);
    });
    return found == tree.end() ? nullptr : &*found;
}

bool Has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The log's text without what a reader never hears: a line's own carriage return (the pane
// keeps it as a zero-width mark; a copy gives it back as "\r").
std::string Heard(std::string text) {
    for (const std::string mark : {"\xE2\x80\x8B", "\r"})
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
            text.erase(at, mark.size());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

TEST(Accessibility, AReaderFindsEveryKeyTheLogAndTheBufferLength) {
    std::string why;
    const auto display = VirtualDisplay::Start(&why);
    if (!display) GTEST_SKIP() << "Xvfb cannot start, so there is no window to read: " << why;
    const auto bus = AccessibilityBus::Start(*display, &why);
    if (!bus) GTEST_SKIP() << "no accessibility bus to read the window on: " << why;
    const TempDir dir("accessibility");
    auto program = Program::Start(
        *display,
        {dir.path() / "klavetta.log", dir.path() / "capture.raw", {}, {}, bus->programEnv()}, &why);
    ASSERT_TRUE(program) << why;
    const auto copied = program->CopyStartUpLog();
    ASSERT_TRUE(copied && copied->find("\noutput: ") != std::string::npos)
        << "the start-up lines never all came: " << copied.value_or("(no log)");

    // The start-up renames the first key: it is read once the tree shows the new name.
    std::string printed;
    const auto tree =
        bus->Tree(program->pid(), std::string("push button:") + kKeyNames[0], &printed, &why);
    ASSERT_TRUE(tree) << why;
    std::cout << "The window as the accessibility bus shows it:\n" << printed << std::flush;

    EXPECT_TRUE(Find(*tree, "frame", [](const AccessibleNode& n) {
        return n.name == "Klavetta (based on Unseen BASS DLL)";
    })) << "the window is no frame named by its title";

    // Every push button, in the tree's order: "-" and "+", then the keys left to right. A key
    // offers its press and nothing else: it takes no focus.
    std::vector<std::string> buttons;
    for (const AccessibleNode& node : *tree)
        if (node.role == "push button") buttons.push_back(node.name);
    std::vector<std::string> expected{"-", "+"};
    expected.insert(expected.end(), std::begin(kKeyNames), std::end(kKeyNames));
    EXPECT_EQ(buttons, expected);
    for (const char* name : kKeyNames) {
        const AccessibleNode* key =
            Find(*tree, "push button", [&](const AccessibleNode& n) { return n.name == name; });
        ASSERT_TRUE(key) << name;
        EXPECT_EQ(key->actions, std::vector<std::string>{"Press"}) << name;
    }
    EXPECT_FALSE(Find(*tree, "filler", [](const AccessibleNode& n) { return n.depth == 2; }))
        << "a control of the window is still a nameless filler";

    // The log, by its name, reads as the user sees it (a line may have come since the copy).
    const AccessibleNode* log =
        Find(*tree, "text", [](const AccessibleNode& n) { return n.name == "Log"; });
    ASSERT_TRUE(log) << "no text named Log";
    ASSERT_TRUE(log->text);
    EXPECT_EQ(Heard(*log->text).substr(0, Heard(*copied).size()), Heard(*copied));

    // The length is read with what it is the length of.
    const std::regex length("[0-9]+ ms");
    const AccessibleNode* label = Find(
        *tree, "label", [&](const AccessibleNode& n) { return std::regex_match(n.name, length); });
    ASSERT_TRUE(label) << "no label shows the buffer length";
    EXPECT_TRUE(Has(label->labelledBy, "Buffer")) << "the length is not labelled by its box";
    EXPECT_TRUE(Has(label->labelledBy, "Taille :")) << "the length is not labelled by its caption";
    EXPECT_NE(label->description.find("Buffer"), std::string::npos) << label->description;

    EXPECT_EQ(program->Terminate(), 0) << program->ErrorOutput();
}

} // namespace
} // namespace e2e

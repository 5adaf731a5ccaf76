// The fixture of every end-to-end case: its own virtual display, temporary folder and
// instance of the program, ended with SIGTERM as a desktop ends it.
#pragma once

#include "label_reader.h"
#include "session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <regex>

namespace e2e {

// A figure for the test's output (and its XML report).
inline void Report(const std::string& what) {
    std::cout << "[ measured ] " << what << std::endl;
    ::testing::Test::RecordProperty("measured", what);
}

class Played : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        display_ = VirtualDisplay::Start(&why);
        if (!display_)
            GTEST_SKIP() << "Xvfb cannot start, so the program cannot be played: " << why;
        // A parameterised case's name holds a slash.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir_ = std::make_unique<TempDir>(name);
        program_ = Program::Start(*display_, dir_->path(), &why);
        ASSERT_TRUE(program_) << why;
    }

    Program& program() { return *program_; }

    // After `after` more of the capture, SIGTERM: the window closes, the library is released
    // and the capture is complete.
    void Finish(Capture* capture, std::chrono::milliseconds after = 0ms) {
        ASSERT_TRUE(program_->WaitFor(after)) << "the capture stopped:\n"
                                              << program_->ErrorOutput();
        ASSERT_EQ(program_->Terminate(), 0) << "the program did not end cleanly on SIGTERM:\n"
                                            << program_->ErrorOutput();
        auto loaded = program_->LoadCapture();
        ASSERT_TRUE(loaded) << "no capture at " << program_->capturePath();
        *capture = std::move(*loaded);
    }

    // The buffer length the label shows, read from a screenshot of the running window.
    std::optional<int> LabelValue() {
        const auto png = dir_->path() / ("shot-" + std::to_string(shots_++) + ".png");
        if (!program_->Screenshot(png)) return std::nullopt;
        std::string why;
        const auto reading = ReadBufferLabel(QImage(QString::fromStdString(png.string())), &why);
        if (!reading) {
            lastLabelProblem_ = why;
            return std::nullopt;
        }
        lastReading_ = *reading;
        return reading->value;
    }

    // Waits until the label shows `expected` (the window repaints on its own time);
    // returns the last value read.
    std::optional<int> WaitForLabel(int expected) {
        std::optional<int> value;
        for (int attempt = 0; attempt < 40; ++attempt) {
            value = LabelValue();
            if (value == expected) return value;
            program_->WaitFor(std::chrono::milliseconds(100));
        }
        return value;
    }

    // The log's lines as copied: the text split at line feeds (a carriage return that ends
    // a line's text stays part of it).
    static std::vector<std::string> LogLines(const std::string& text) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1)
            lines.push_back(text.substr(start, at - start));
        if (start < text.size()) lines.push_back(text.substr(start));
        return lines;
    }

    // The start-up line "<n> ms buffer\r" gives the buffer length in force.
    static std::optional<int> BufferFromLog(const std::string& log) {
        static const std::regex line(R"((\d+) ms buffer\r)");
        for (const std::string& l : LogLines(log)) {
            std::smatch m;
            if (std::regex_match(l, m, line)) return std::stoi(m[1]);
        }
        return std::nullopt;
    }

    std::unique_ptr<VirtualDisplay> display_;
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<Program> program_;
    int shots_ = 0;
    std::string lastLabelProblem_;
    LabelReading lastReading_;
};

} // namespace e2e

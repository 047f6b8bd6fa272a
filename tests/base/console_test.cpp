/*
 * Checks that control characters are escaped and that lines from several threads arrive whole.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/console.hpp"

using namespace quorvane;

TEST(Console, EscapesControlsFromOutside) {
    // The two bytes of an accented letter stay, while a C1 control is escaped byte by byte.
    struct Case { std::string in, want; } cases[] = {
        {"plain text", "plain text"}, {"a\nb", "a\\nb"}, {"\x1b[31mred", "\\x1B[31mred"},
        {"del\x7f", "del\\x7F"}, {"c1 \xc2\x9b x", "c1 \\xC2\\x9B x"}, {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (auto& c : cases) EXPECT_EQ(EscapeOutside(c.in), c.want);
}

TEST(Console, LinesFromThreadsStayWhole) {
    std::vector<std::string> lines;
    // The vector has no lock, so the test relies on Console calling the sink one line at a time.
    Console::SetSink([&](Stream, std::string_view text) { lines.emplace_back(text); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] { for (int i = 0; i < 200; ++i) Console::Out(std::string(50, static_cast<char>('a' + t))); });
    for (auto& t : threads) t.join();
    Console::SetSink({});
    ASSERT_EQ(lines.size(), 800u);
    for (auto& l : lines) EXPECT_EQ(l, std::string(50, l[0]));
}

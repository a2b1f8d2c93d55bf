// Depends parsing against python3-apt itself: after `import apt` (which initialises the APT
// configuration and system, as we do), apt_pkg.parse_src_depends must give what ours gives.
#include "waypost/core/apt.hpp"

#include "waypost/core/process.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using namespace waypost;

namespace {

// Renders the groups from apt::parse_src_depends in the same bracket form the Python script
// prints: each or-group as "[...]" and each alternative as "(name|version|relation)". Two strings
// then match only when the groups, their order and every field agree; two groups of one and two
// alternatives give "[(…)][(…)(…)]".
std::string ours(const std::string &text)
{
    std::ostringstream out;
    for (const auto &group : apt::parse_src_depends(text)) {
        out << "[";
        for (const auto &a : group)
            out << "(" << a.name << "|" << a.version << "|" << a.relation << ")";
        out << "]";
    }
    return out.str();
}

// A ValueError from the parser is printed as "ValueError:" plus its message, and the script exits
// 0, so a rejection is compared as text. Any nonzero status, such as a missing interpreter or
// module, fails the test and shows stderr.
std::string python_apts(const std::string &text)
{
    const std::string script =
        "import sys, apt, apt_pkg\n"
        "try:\n"
        "    groups = apt_pkg.parse_src_depends(sys.stdin.read())\n"
        "except ValueError as e:\n"
        "    print('ValueError:' + str(e), end='')\n"
        "    sys.exit(0)\n"
        "print(''.join('[' + ''.join('(%s|%s|%s)' % a for a in g) + ']' for g in groups), end='')\n";
    ProcessOptions o;
    o.input = text;
    auto r = run_process({"/usr/bin/python3", "-c", script}, o);
    EXPECT_EQ(0, r.status) << r.err;
    return r.out;
}

TEST(DependsParser, MatchesPythonApt)
{
    const char *const cases[] = {
        "libc6 (>= 2.30), zz-missing | libstdc++6",
        "a (<< 1.0), b (>> 2:1.0-1~b1), c (<= 3), d (= 4), e (!= 5)",
        "f [amd64], g [!amd64], h [i386]",
        "i:amd64, j:any (>= 1), k:native, l:i386",
        "m <!nocheck>, n <stage1>",
        "  spaced   (  >=   1.0 ) ,  other  ",
        "",
        "alpha1 (>= 2.0), beta | gamma",
    };
    for (const char *text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(python_apts(text), ours(text));
    }
}

TEST(DependsParser, RejectsWhatPythonAptRejects)
{
    // Both inputs leave a version constraint unclosed.
    for (const char *text : {"a (>= ", "a (>> 1"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ("ValueError:Problem Parsing Dependency", python_apts(text));
        EXPECT_THROW(apt::parse_src_depends(text), std::invalid_argument);
    }
}

} // namespace

// Times run_ldd over a list of files (one path a line on standard input), first with the in-process
// loader search, then with the loader run for every file, and checks that both give the same text
// (load addresses aside). Driven by bench/ldd_search, which lists the ELF benchmark's packages;
// `--smoke` leaves the targets unjudged.
#include "waypost/core/ld_search.hpp"
#include "waypost/core/ldd.hpp"
#include "waypost/core/ldd_result.hpp"

#include <chrono>
#include <exception>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

namespace {

std::vector<waypost::LddOutput> run_all(const std::vector<std::string> &paths, double &seconds)
{
    std::vector<waypost::LddOutput> out;
    out.reserve(paths.size());
    const auto start = std::chrono::steady_clock::now();
    for (const auto &p : paths) {
        try {
            out.push_back(waypost::run_ldd_in_own_folder(p));
        } catch (const std::exception &e) {
            out.push_back({-1, e.what(), ""});
        }
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    const bool smoke = argc > 1 && std::string(argv[1]) == "--smoke";
    auto verdict = [smoke](bool met) -> std::string {
        return smoke ? "not judged: smoke run" : met ? "met" : "NOT MET";
    };
    std::vector<std::string> paths;
    for (std::string line; std::getline(std::cin, line);)
        if (!line.empty())
            paths.push_back(line);
    // The files the search answers, timed apart from those it leaves to the loader.
    std::vector<std::string> answered, left;
    for (const auto &p : paths)
        (waypost::ldd_native_answer(p, waypost::ldd::py_dirname(p)).answered ? answered : left)
            .push_back(p);

    double with_search = 0, loader_only = 0;
    run_all(paths, with_search); // warms the page cache and the loader facts
    auto a = run_all(paths, with_search);
    waypost::set_native_ld_search(false);
    auto b = run_all(paths, loader_only);
    waypost::set_native_ld_search(true);

    double answered_search = 0, answered_loader = 0, left_search = 0;
    run_all(answered, answered_search);
    run_all(left, left_search);
    waypost::set_native_ld_search(false);
    run_all(answered, answered_loader);
    waypost::set_native_ld_search(true);

    static const std::regex addr(R"(\(0x[0-9a-f]+\))");
    size_t differ = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (a[i].status != b[i].status ||
            std::regex_replace(a[i].out, addr, "") != std::regex_replace(b[i].out, addr, "")) {
            ++differ;
            std::cout << "differs: " << paths[i] << "\n";
        }
    }
    std::cout << "files:                   " << paths.size() << " (" << answered.size()
              << " answered in-process)\n"
              << "run_ldd, search:         " << with_search << " s\n"
              << "run_ldd, loader only:    " << loader_only << " s\n"
              << "loader / search:         " << loader_only / with_search
              << "x (target > 1x: " << verdict(loader_only > with_search) << ")\n"
              << "in-process files only:   " << answered_search << " s searched, "
              << answered_loader << " s by the loader (" << answered_loader / answered_search
              << "x)\n"
              << "the other files:         " << left_search << " s\n"
              << "texts that differ:       " << differ << " (target 0: "
              << (differ == 0 ? "met" : "NOT MET") << ")\n";
    return differ == 0 ? 0 : 1;
}

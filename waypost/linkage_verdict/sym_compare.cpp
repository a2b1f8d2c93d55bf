#include "waypost/linkage_verdict/sym_compare.hpp"

#include "waypost/core/text.hpp"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>
#include <map>
#include <unordered_set>

namespace waypost::linkage_verdict {

// A library's symbols: the lines of its text, looked up as views into the text it keeps.
struct SymbolSet {
    std::string text;
    std::unordered_set<std::string_view> lines;
};

class SymbolMatcher::Libraries {
public:
    Libraries(ProvidedSymbols &symbols, const std::unordered_map<std::string, std::string> *supplied)
        : symbols_(symbols), supplied_(supplied)
    {
    }

    // A system library's symbols as they join the file's current text: its text and one line
    // feed, split into lines (so a text ending in a line feed also brings the empty symbol).
    const SymbolSet &current(const std::string &path)
    {
        auto it = current_.find(path);
        if (it != current_.end())
            return it->second;
        std::string text;
        if (supplied_) {
            auto s = supplied_->find(path);
            text = s != supplied_->end() ? s->second : symbols_.provided(path);
        } else {
            text = symbols_.provided(path);
        }
        text += '\n';
        return filled(current_[path], std::move(text));
    }

    // A self-include library's symbols: the lines of its text, always read from the file system.
    const SymbolSet &own(const std::string &path)
    {
        auto it = own_.find(path);
        if (it != own_.end())
            return it->second;
        std::string text = symbols_.provided(path);
        return filled(own_[path], std::move(text));
    }

private:
    // The set's views point into its own text: it is filled where the map keeps it for good.
    static const SymbolSet &filled(SymbolSet &set, std::string text)
    {
        set.text = std::move(text);
        auto lines = splitline_views(set.text);
        set.lines.insert(lines.begin(), lines.end());
        return set;
    }

    ProvidedSymbols &symbols_;
    const std::unordered_map<std::string, std::string> *supplied_;
    std::unordered_map<std::string, SymbolSet> current_;
    std::unordered_map<std::string, SymbolSet> own_;
};

// The missing symbols worked out so far, by text id and the sets the text was matched against.
struct SymbolMatcher::Known {
    using Key = std::pair<const void *, std::vector<const SymbolSet *>>;
    std::map<Key, std::vector<std::string>> missing;
};

SymbolMatcher::SymbolMatcher(VerdictHost &host, ProvidedSymbols &symbols,
                             const std::unordered_map<std::string, std::string> *supplied)
    : host_(host), libraries_(std::make_unique<Libraries>(symbols, supplied)),
      known_(std::make_unique<Known>()), supplied_(supplied != nullptr)
{
}

SymbolMatcher::~SymbolMatcher() = default;

void SymbolMatcher::match(const std::string &package, const RecordedElf &file)
{
    std::vector<const SymbolSet *> current;
    for (const auto &lib : file.sys_libs) {
        // A missing system library is named, and the file's other libraries still count: leaving
        // them unread would report all their symbols as missing.
        if (!supplied_ && !host_.exists(lib)) {
            host_.log_error("系统库缺失: " + lib);
            continue;
        }
        current.push_back(&libraries_->current(lib));
    }
    std::vector<const SymbolSet *> own;
    if (!file.self_include.empty()) {
        for (const auto &line : lines_of(strip(file.self_include))) {
            auto fields = split_words(line);
            if (fields.size() < 2 || !host_.exists(fields[0]))
                continue;
            own.push_back(&libraries_->own(fields[0]));
        }
    }
    // The own libraries are asked first, then the system ones: the key keeps that order.
    Known::Key key{file.text_id, own};
    key.second.push_back(nullptr);
    key.second.insert(key.second.end(), current.begin(), current.end());
    auto it = file.text_id ? known_->missing.find(key) : known_->missing.end();
    if (it == known_->missing.end()) {
        std::vector<std::string> found_missing;
        std::unordered_set<std::string_view> seen;
        for (std::string_view symbol : splitline_views(file.sys_sym)) {
            auto found = [&](const std::vector<const SymbolSet *> &sets) {
                for (const SymbolSet *s : sets)
                    if (s->lines.count(symbol))
                        return true;
                return false;
            };
            if (found(own) || found(current) || !seen.insert(symbol).second)
                continue;
            found_missing.emplace_back(symbol);
        }
        if (!file.text_id) {
            report(package, file, found_missing);
            return;
        }
        it = known_->missing.emplace(std::move(key), std::move(found_missing)).first;
    }
    report(package, file, it->second);
}

void SymbolMatcher::report(const std::string &package, const RecordedElf &file,
                           const std::vector<std::string> &missing)
{
    if (missing.empty())
        return;
    std::string problem = "符号缺失，存在兼容风险：" + host_.set_text(missing);
    host_.log_info(problem);
    host_.append_status(package, problem, std::string(file.path));
}

} // namespace waypost::linkage_verdict

namespace waypost::linkage_verdict {

std::optional<std::string> resolve_in_tree(const std::string &root, const std::string &path)
{
    std::vector<std::string> pending; // components still to walk, last first
    auto push_path = [&](const std::string &p) {
        auto parts = split(p, "/");
        for (auto it = parts.rbegin(); it != parts.rend(); ++it)
            if (!it->empty() && *it != ".")
                pending.push_back(*it);
    };
    push_path(path);
    std::vector<std::string> done; // components resolved so far, below root
    int links = 0;
    while (!pending.empty()) {
        std::string part = pending.back();
        pending.pop_back();
        if (part == "..") {
            if (!done.empty())
                done.pop_back();
            continue;
        }
        std::string here = root;
        for (const auto &d : done)
            here += "/" + d;
        here += "/" + part;
        struct stat st;
        if (::lstat(here.c_str(), &st) != 0)
            return std::nullopt;
        if (!S_ISLNK(st.st_mode)) {
            done.push_back(part);
            continue;
        }
        if (++links > 40)
            return std::nullopt;
        std::string target(PATH_MAX, '\0');
        ssize_t n = ::readlink(here.c_str(), target.data(), target.size());
        if (n < 0)
            return std::nullopt;
        target.resize(static_cast<size_t>(n));
        if (!target.empty() && target.front() == '/')
            done.clear();
        push_path(target);
    }
    std::string out = root;
    for (const auto &d : done)
        out += "/" + d;
    return out;
}

std::vector<TreeCandidate> tree_candidates(const std::string &root, const std::string &path)
{
    std::string_view rest = path;
    if (starts_with(rest, "/usr"))
        rest.remove_prefix(4);
    while (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    std::vector<TreeCandidate> out = {{root + "/" + path, path},
                                      {root + "/" + std::string(rest), std::string(rest)}};
    if (starts_with(path, "/lib/") || starts_with(path, "/lib32/") || starts_with(path, "/lib64/") ||
        starts_with(path, "/libx32/"))
        out.push_back({root + "/usr" + path, "/usr" + path});
    return out;
}

} // namespace waypost::linkage_verdict

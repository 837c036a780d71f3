#include "FittedLines.h"

#include <algorithm>

namespace kestrune::host
{

namespace
{
constexpr std::size_t width = 80, indent = 2;

struct Word
{
    std::string text;
    bool path = false; // holds one of the paths, or starts like one
};

// The given path that starts at `at`, the longest if several do; empty if none.
std::size_t pathAt (const std::string& text, std::size_t at, const std::vector<std::string>& paths)
{
    std::size_t longest = 0;
    for (const auto& path : paths)
        if (! path.empty() && path.size() > longest && text.compare (at, path.size(), path) == 0)
            longest = path.size();
    return longest;
}

// One paragraph's words: split at spaces, except inside a given path.
std::vector<Word> wordsOf (const std::string& paragraph, const std::vector<std::string>& paths)
{
    std::vector<Word> words;
    Word word;
    for (std::size_t at = 0; at < paragraph.size();)
    {
        if (const auto length = pathAt (paragraph, at, paths); length > 0)
        {
            word.text += paragraph.substr (at, length);
            word.path = true;
            at += length;
            continue;
        }
        if (paragraph[at] != ' ')
        {
            word.path = word.path || (word.text.empty() && paragraph[at] == '/');
            word.text += paragraph[at++];
            continue;
        }
        if (! word.text.empty())
            words.push_back (word);
        word = {};
        ++at;
    }
    if (! word.text.empty())
        words.push_back (word);
    return words;
}

std::string filled (const std::string& paragraph, const std::vector<std::string>& paths, bool first)
{
    std::string text, line (first ? 0 : indent, ' ');
    bool lineHasWord = false, lineIsPath = false;
    const auto breakLine = [&]
    {
        text += line + "\n";
        line = std::string (indent, ' ');
        lineHasWord = false;
    };
    for (const auto& word : wordsOf (paragraph, paths))
    {
        // A short path breaks as any word does; a long one is alone on its line.
        const bool alone = word.path && word.text.size() > width / 2;
        const bool fits = line.size() + (lineHasWord ? 1 : 0) + word.text.size() <= width;
        if (lineHasWord && (lineIsPath || ! fits))
            breakLine();
        line += (lineHasWord ? " " : "") + word.text;
        lineHasWord = true;
        lineIsPath = alone && ! fits;
    }
    return text + line + "\n";
}
}

std::string fittedLines (const std::string& text, const std::vector<std::string>& paths)
{
    std::string out;
    std::size_t from = 0;
    do
    {
        const auto end = std::min (text.find ('\n', from), text.size());
        out += filled (text.substr (from, end - from), paths, from == 0);
        from = end + 1;
    } while (from < text.size());
    return out;
}

} // namespace kestrune::host

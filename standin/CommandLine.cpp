/*
 * Turns a tool's words into a command with checked options, and builds the help, usage and refusal
 * text that goes with them. A parse picks the command first, then walks the remaining words once
 * and stops at the first mistake or at a request for help or the version. Its result starts out as
 * refused and becomes a run only after the last word has passed. finish prints whatever is not a
 * run and gives the exit code. Help and messages are wrapped by filled, which relies on keptSpace
 * to hold paths together. Results point into the command table, so the CommandLine must outlive
 * them.
 */
#include "CommandLine.h"

#include <algorithm>
#include <cstdlib>

namespace kestrune::standin
{

namespace
{
std::string joined (const std::vector<std::string>& names, const char* between = ", ")
{
    std::string text;
    for (const auto& n : names)
        text += (text.empty() ? "" : between) + n;
    return text;
}

std::string withoutDashes (const std::string& word)
{
    // For an empty word or one of dashes alone the search gives npos; the min turns that into the
    // word's length, so substr returns an empty string instead of throwing.
    return word.substr (std::min (word.find_first_not_of ('-'), word.size()));
}

// Edits (insert, delete, replace, swap two neighbours) from a to b.
std::size_t editDistance (const std::string& a, const std::string& b)
{
    // d[i][j] is the number of edits from the first i letters of a to the first j of b. The extra
    // row and column stand for the empty prefix, which costs one insert or delete per letter.
    std::vector<std::vector<std::size_t>> d (a.size() + 1, std::vector<std::size_t> (b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j)
        {
            d[i][j] = std::min ({ d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1) });
            // Two crossed neighbours count as one edit, not two replacements: "paly" to "play" is
            // 1. Both indices must be past 1, since the step reaches back two rows and two
            // columns.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min (d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// Words of `text` for wrapping: split at spaces, and in a usage line
// (`keepGroups`) only outside brackets, so "[--seconds S]" or
// "(--tone HZ | --pattern)" never breaks inside.
std::vector<std::string> wordsOf (const std::string& text, bool keepGroups)
{
    std::vector<std::string> words;
    std::string word;
    int depth = 0;
    for (const char c : text)
    {
        // Adds one for an opening bracket and takes one off for a closing one, so nested groups
        // stay whole until the outermost closes. Without keepGroups the depth stays 0 and every
        // space splits.
        if (keepGroups)
            depth += (c == '[' || c == '(') - (c == ']' || c == ')');
        if (c == ' ' && depth <= 0)
        {
            // Runs of spaces and a leading space give no empty words, so callers may start a
            // paragraph with a space.
            if (! word.empty())
                words.push_back (word);
            word.clear();
        }
        else
            word += c;
    }
    if (! word.empty())
        words.push_back (word);
    return words;
}

// Inside a word, what stands for a space that must not break a line (a
// path's, as in "Kestrune Monitor.aaxplugin"); a space again once filled.
constexpr char keptSpace = '\x1f';

// One paragraph filled to `helpWidth`: the first line after `first` (whose
// length it continues), the others indented by `indent` spaces. A word that
// fits no line at the indent (a long path) goes on a line of its own, whole
// and only as far right as it fits, so that it can be copied.
std::string filled (const std::string& first, const std::string& paragraph, std::size_t indent, bool keepGroups = false)
{
    std::string text = first, line = first;
    // A `first` that ends in a space is a padded left column, so the next word follows it
    // directly; otherwise one space goes between. `line` is always the tail of `text`, which
    // startLine depends on when it erases.
    bool lineHasWord = ! first.empty() && first.back() != ' ', afterAlone = false;
    auto startLine = [&] (std::size_t spaces)
    {
        // Erasing a line that holds only spaces avoids leaving a blank line behind. In the other
        // branch trailing spaces, such as a column's padding, are trimmed before the newline.
        if (line.find_first_not_of (' ') == std::string::npos)
            text.erase (text.size() - line.size()); // a line of spaces only: begun again
        else
            text.erase (text.find_last_not_of (' ') + 1) += "\n";
        line = std::string (spaces, ' ');
        text += line;
        lineHasWord = false;
    };
    for (const auto& word : wordsOf (paragraph, keepGroups))
    {
        // True for a word too wide even for a fresh line at the indent. With an indent of 19, a
        // word of 70 letters needs 89 columns.
        const bool alone = indent + word.size() > helpWidth;
        // A left column longer than the indent counts as begun even though it ends in spaces. On a
        // line not yet begun, starting again at the indent would gain no room.
        const bool lineBegun = lineHasWord || line.size() > indent;
        // The word is pushed left just enough to end at helpWidth: 70 letters start after 9
        // spaces. One of helpWidth or more starts at column 0, and may run past the edge rather
        // than be cut.
        if (alone && (lineBegun || line.size() + word.size() > helpWidth))
            startLine (word.size() < helpWidth ? helpWidth - word.size() : 0);
        else if (afterAlone || (line.size() + (lineHasWord ? 1 : 0) + word.size() > helpWidth && lineBegun))
            startLine (indent);
        const auto gap = lineHasWord ? " " : "";
        text += gap + word;
        line += gap + word;
        lineHasWord = true;
        // Makes the next word start a new line at the indent, so nothing follows a lone word on
        // its line.
        afterAlone = alone;
    }
    // Done last, after every break has been chosen; restoring the spaces earlier would let a path
    // be split.
    std::replace (text.begin(), text.end(), keptSpace, ' ');
    return text + "\n";
}

// Every paragraph of `text` (its lines) filled, with no indent.
std::string filledLines (const std::string& text)
{
    std::string out;
    std::size_t from = 0;
    while (from < text.size())
    {
        // Without a further newline the paragraph ends at the text's end. A final newline adds no
        // extra paragraph, while an empty line in the middle prints as a blank line.
        const auto end = std::min (text.find ('\n', from), text.size());
        out += filled ("", text.substr (from, end - from), 0);
        from = end + 1;
    }
    return out;
}

// These two are not in any command's table. They serve the help text and the name suggestions;
// parse compares the words for them itself.
const Option helpOption { "--help", "", "print this help and exit", "", std::nullopt, {} };
const Option versionOption { "--version", "", "print the version and exit", "", std::nullopt, {} };

std::string replaced (std::string text, const std::string& mark, const std::string& by, bool& found)
{
    // Only the first mark is replaced. `found` tells the caller whether the help text placed the
    // value itself or still needs it appended.
    const auto at = text.find (mark);
    found = at != std::string::npos;
    if (found)
        text.replace (at, mark.size(), by);
    return text;
}

std::string optionLine (const Option& o)
{
    constexpr std::size_t helpColumn = 19;
    std::string left = "  " + o.name + (o.valueName.empty() ? "" : " " + o.valueName);
    // "--tone HZ" takes 11 columns with its margin and gets 8 spaces to reach 19. A left part of
    // 19 or more gets two spaces, and the help begins further right on the same line.
    left += left.size() < helpColumn ? std::string (helpColumn - left.size(), ' ') : "  ";
    std::string text = o.help;
    bool found = false;
    if (o.bounds)
    {
        text = replaced (text, "{bounds}", describeBounds (*o.bounds), found);
        if (! found)
            text += " (" + describeBounds (*o.bounds) + ")";
    }
    if (! o.choices.empty())
    {
        text = replaced (text, "{choices}", joined (o.choices, "|"), found);
        if (! found)
            text += " (" + joined (o.choices, "|") + ")";
    }
    // A default that starts with a slash is treated as a path and kept in one piece when the line
    // is filled.
    if (! o.defaultText.empty())
        text += "; default " + (o.defaultText.front() == '/' ? unbroken (o.defaultText) : o.defaultText);
    return filled (left, text, helpColumn);
}

Parsed refused (const Command* command, std::string why)
{
    // The outcome is not set here because a new Parsed is already refused.
    Parsed p;
    p.command = command;
    p.error = std::move (why);
    return p;
}

Parsed outcome (Parsed::Outcome what, const Command* command)
{
    Parsed p;
    p.outcome = what;
    p.command = command;
    return p;
}

std::string unknown (const char* kind, const std::string& word, const std::vector<std::string>& names,
                     const std::string& listed)
{
    // The full list of names is printed only when no single name is near enough to suggest.
    const auto near = nearestName (word, names);
    return std::string ("unknown ") + kind + " " + word
           + (near.empty() ? "; " + listed + joined (names) : "; did you mean " + near + "?");
}
}

bool Given::has (const std::string& name) const { return count (name) > 0; }

std::size_t Given::count (const std::string& name) const
{
    return (std::size_t) std::count_if (given.begin(), given.end(), [&] (const Entry& e) { return e.name == name; });
}

std::string Given::text (const std::string& name, const std::string& fallback) const
{
    // Searches from the end, so the latest entry would win. parse refuses a repeated option, but
    // add itself does not check.
    for (auto e = given.rbegin(); e != given.rend(); ++e)
        if (e->name == name)
            return e->value;
    return fallback;
}

double Given::number (const std::string& name, double fallback) const
{
    // The stored text is converted at each call. The fallback is for an absent option only, not
    // for a value that fails to convert.
    return has (name) ? std::strtod (text (name).c_str(), nullptr) : fallback;
}

std::string nearestName (const std::string& word, const std::vector<std::string>& names)
{
    const auto core = withoutDashes (word);
    std::string best;
    // One above the largest allowance, so the first near name is accepted. A later name must be
    // strictly closer, which leaves ties with the earlier one in the list.
    std::size_t bestDistance = 3;
    std::vector<std::string> beginning;
    for (const auto& name : names)
    {
        const auto target = withoutDashes (name);
        // A third of the name's length, held between 1 and 2: "run" allows one edit, "channels"
        // two. Short names would otherwise match almost anything.
        const auto allowed = std::min<std::size_t> (2, std::max<std::size_t> (1, target.size() / 3));
        const auto distance = editDistance (core, target);
        if (distance <= allowed && distance < bestDistance)
        {
            best = name;
            bestDistance = distance;
        }
        // Catches shortened names that are too many edits away: "sec" is 4 edits from "seconds"
        // but begins it. A single letter is too little to go on.
        if (core.size() >= 2 && target.compare (0, core.size(), core) == 0)
            beginning.push_back (name);
    }
    // Beginnings count only when no name was close by edits, and only if exactly one name fits.
    if (best.empty() && beginning.size() == 1)
        best = beginning.front();
    return best;
}

CommandLine::CommandLine (std::string program, std::string summaryLine, std::vector<Command> table)
    : name (std::move (program)), summary (std::move (summaryLine)), commands (std::move (table))
{
}

const Command* CommandLine::find (const std::string& command) const
{
    // The pointer is into this object's own table, so it is valid only while that table lives
    // unchanged.
    for (const auto& c : commands)
        if (c.name == command)
            return &c;
    return nullptr;
}

Parsed CommandLine::parse (int argc, const char* const* argv) const
{
    std::vector<std::string> words;
    // Skips the program's name. A null entry becomes an empty word, since building a string from
    // null is undefined.
    for (int i = 1; i < argc; ++i)
        words.emplace_back (argv[i] != nullptr ? argv[i] : "");
    return parse (words);
}

Parsed CommandLine::parse (const std::vector<std::string>& words) const
{
    std::vector<std::string> commandNames;
    for (const auto& c : commands)
        commandNames.push_back (c.name);

    if (words.empty())
        return refused (nullptr, "no command; the commands are " + joined (commandNames));
    const auto& first = words.front();
    if (first == "--help" || first == "-h" || first == "help")
        return outcome (Parsed::Outcome::help, nullptr);
    if (first == "--version")
        return outcome (Parsed::Outcome::version, nullptr);
    // Must come after the help and version checks; any other leading dash means an option was
    // given before a command.
    if (first.rfind ("-", 0) == 0)
        return refused (nullptr, unknown ("option", first, { helpOption.name, versionOption.name }, name + " takes "));

    const Command* command = find (first);
    if (command == nullptr)
        return refused (nullptr, unknown ("command", first, commandNames, "the commands are "));

    // Includes --help and --version so that a misspelling such as "--hepl" is answered with a
    // suggestion.
    std::vector<std::string> optionNames;
    for (const auto& o : command->options)
        optionNames.push_back (o.name);
    optionNames.push_back (helpOption.name);
    optionNames.push_back (versionOption.name);

    Parsed parsed;
    parsed.command = command;
    for (std::size_t i = 1; i < words.size(); ++i)
    {
        const auto& word = words[i];
        // Ends the parse at once and drops the options read so far. A mistake earlier in the words
        // has already been refused by then.
        if (word == "--help" || word == "-h")
            return outcome (Parsed::Outcome::help, command);
        if (word == "--version")
            return outcome (Parsed::Outcome::version, command);
        if (word.rfind ("-", 0) != 0 || word == "-")
            return refused (command, "unexpected argument '" + word + "' (" + command->name + " takes options only)");

        // Splits at the first equals sign only: "--lead=5=6" is the option --lead with the value
        // "5=6". A word with a single dash is never split, and npos makes substr take all of it.
        const auto equals = word.rfind ("--", 0) == 0 ? word.find ('=') : std::string::npos;
        const auto optionName = word.substr (0, equals);
        const auto option = std::find_if (command->options.begin(), command->options.end(),
                                          [&] (const Option& o) { return o.name == optionName; });
        if (option == command->options.end())
            return refused (command, unknown ("option", optionName, optionNames, command->name + " takes "));

        // Stays empty for a flag, whose presence is what has reports. Otherwise the value is what
        // follows the equals sign or else the next word, whatever it begins with, so "-3" can be a
        // value.
        std::string value;
        if (option->valueName.empty())
        {
            if (equals != std::string::npos)
                return refused (command, optionName + " takes no value, not '" + word.substr (equals + 1) + "'");
        }
        else if (equals != std::string::npos)
            value = word.substr (equals + 1);
        else if (i + 1 < words.size())
            value = words[++i];
        else
            return refused (command, optionName + " wants a value");

        // Twice is a mistake, never a choice between the two: which one counts would be a guess.
        if (parsed.options.has (optionName))
            return refused (command, optionName + " is given twice"
                                         + (option->valueName.empty()
                                                ? ""
                                                : " ('" + parsed.options.text (optionName) + "', then '" + value + "')")
                                         + "; give it once");
        // Only the check matters here; the parsed number is dropped and the text is stored, for
        // Given::number to read later.
        if (option->bounds)
        {
            std::string error;
            if (! parseBounded (optionName.c_str(), value.c_str(), *option->bounds, error))
                return refused (command, error);
        }
        if (! option->choices.empty()
            && std::find (option->choices.begin(), option->choices.end(), value) == option->choices.end())
            return refused (command,
                            optionName + " wants one of " + joined (option->choices) + ", not '" + value + "'");
        parsed.options.add (optionName, value);
    }
    // The only place an outcome of run is set, so every early return above leaves the caller with
    // nothing to run.
    parsed.outcome = Parsed::Outcome::run;
    return parsed;
}

std::string CommandLine::help (const Command& command) const
{
    std::string usage = command.usage;
    // Builds one bracketed group per option, such as "[--lead FRAMES]", which the filling below
    // keeps on one line.
    if (usage.empty())
        for (const auto& o : command.options)
            usage += (usage.empty() ? "[" : " [") + o.name + (o.valueName.empty() ? "" : " " + o.valueName) + "]";
    // Later usage lines align under the first group: "usage: kestrune-host play" is 25 columns, so
    // the indent is 26.
    const auto lead = "usage: " + name + " " + command.name;
    std::string text =
        filled (lead, usage.empty() ? "" : " " + usage, lead.size() + 1, true) + filledLines (command.summary);
    for (const auto& o : command.options)
        text += optionLine (o);
    text += optionLine (helpOption);
    text += optionLine (versionOption);
    return text + filledLines (command.notes);
}

std::string CommandLine::help() const
{
    std::vector<std::string> commandNames;
    for (const auto& c : commands)
        commandNames.push_back (c.name);
    std::string text = usageLine() + filledLines (summary);
    // Each command's whole summary, its lines one paragraph: a sentence cut at
    // its first line break would say half of what the command does.
    constexpr std::size_t summaryColumn = 12;
    for (const auto& c : commands)
    {
        auto oneParagraph = c.summary;
        // Needed because the filling splits at spaces only; a newline left in would stay inside a
        // word and upset the column count.
        std::replace (oneParagraph.begin(), oneParagraph.end(), '\n', ' ');
        // "play" takes 6 columns with its margin and gets 6 spaces to reach 12. Names of 10
        // letters or more get two spaces.
        const auto left =
            "  " + c.name
            + std::string (c.name.size() + 2 < summaryColumn ? summaryColumn - 2 - c.name.size() : 2, ' ');
        text += filled (left, oneParagraph, summaryColumn);
    }
    text += optionLine (helpOption);
    text += optionLine (versionOption);
    for (const auto& c : commands)
        text += "\n" + help (c);
    return text;
}

int CommandLine::finish (const Parsed& parsed) const
{
    switch (parsed.outcome)
    {
        case Parsed::Outcome::run: return 0;
        case Parsed::Outcome::help:
            std::fputs ((parsed.command != nullptr ? help (*parsed.command) : help()).c_str(), stdout);
            return 0;
        case Parsed::Outcome::version: std::printf ("%s %s\n", name.c_str(), version()); return 0;
        case Parsed::Outcome::refused: break;
    }
    // Written with fputs, not as a printf format, because the message repeats the user's words and
    // may contain a percent sign.
    std::fputs (filledMessage (name + ": ", parsed.error).c_str(), stderr);
    if (parsed.command != nullptr)
        std::fprintf (stderr, "(%s %s --help lists its options)\n", name.c_str(), parsed.command->name.c_str());
    else
        std::fputs (usageLine().c_str(), stderr);
    return 2;
}

std::string CommandLine::usageLine() const
{
    std::vector<std::string> commandNames;
    for (const auto& c : commands)
        commandNames.push_back (c.name);
    // The closing parenthesis group counts as one word, so it moves to the next line whole. The
    // indent of 7 is the width of "usage:" and a space.
    return filled ("usage:",
                   " " + name + " " + joined (commandNames, "|") + " [options]   (" + name
                       + " COMMAND --help lists a command's options)",
                   7, true);
}

int CommandLine::refuse (const std::string& message, int exitCode, const std::vector<std::string>& paths) const
{
    std::fputs (filledMessage (name + ": ", message, paths).c_str(), stderr);
    return exitCode;
}

std::string unbroken (std::string path)
{
    // Swaps one character for one, so the length is unchanged and filled measures the path
    // correctly.
    std::replace (path.begin(), path.end(), ' ', keptSpace);
    return path;
}

std::string filledMessage (const std::string& first, std::string text, const std::vector<std::string>& paths,
                           std::size_t indent)
{
    // Longest first: a bundle's path inside its binary's must not cut the binary's.
    auto longestFirst = paths;
    // If the shorter path were marked first, the longer one's text would have changed and the
    // search for it would fail.
    std::sort (longestFirst.begin(), longestFirst.end(),
               [] (const std::string& a, const std::string& b) { return a.size() > b.size(); });
    // An empty path is skipped, as it would be found at the same place forever. Each search
    // resumes after the replaced part, which has the same length as the path.
    for (const auto& path : longestFirst)
        for (auto at = path.empty() ? std::string::npos : text.find (path); at != std::string::npos;
             at = text.find (path, at + path.size()))
            text.replace (at, path.size(), unbroken (path));
    return filled (first, text, indent);
}

const char* version() { return KESTRUNE_VERSION; }

} // namespace kestrune::standin

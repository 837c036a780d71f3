/*
 * Turns a program's words into a command with checked options, a request for help or version, or a
 * refusal, and then prints the result. `parse` settles the first word, walks the rest against that
 * command's option table and stops at the first word that ends the matter; `finish` maps the
 * outcome to a stream and an exit code. The same tables produce the help text, so printed bounds
 * and choices come from the data that checks them. A Parsed points into the CommandLine's own
 * table, so the CommandLine must outlive it.
 */
#include "CommandLine.h"

#include <algorithm>
#include <cstdlib>

namespace kestrune::standin
{

namespace
{
    // {"run", "scan"} with "|" gives "run|scan"; an empty list gives an empty string.
    std::string joined (const std::vector<std::string>& names, const char* between = ", ")
    {
        std::string text;
        for (const auto& n : names)
            text += (text.empty() ? "" : between) + n;
        return text;
    }

    // "--lead" becomes "lead". For a word that is empty or all dashes the search returns npos; the
    // min turns that into the word's size, so substr yields an empty string instead of throwing.
    std::string withoutDashes (const std::string& word)
    {
        return word.substr (std::min (word.find_first_not_of ('-'), word.size()));
    }

    // Edits (insert, delete, replace, swap two neighbours) from a to b.
    std::size_t editDistance (const std::string& a, const std::string& b)
    {
        // d[i][j] holds the edits from the first i characters of a to the first j of b. The extra
        // row and column stand for the empty prefix, which costs one edit per character.
        std::vector<std::vector<std::size_t>> d (a.size() + 1, std::vector<std::size_t> (b.size() + 1));
        for (std::size_t i = 0; i <= a.size(); ++i)
            d[i][0] = i;
        for (std::size_t j = 0; j <= b.size(); ++j)
            d[0][j] = j;
        for (std::size_t i = 1; i <= a.size(); ++i)
            for (std::size_t j = 1; j <= b.size(); ++j)
            {
                d[i][j] = std::min ({ d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1) });
                // The swap case: "paly" to "play" costs 1 here and would cost 2 as replacements.
                // Both indexes must exceed 1, or the unsigned subtractions would wrap.
                if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                    d[i][j] = std::min (d[i][j], d[i - 2][j - 2] + 1);
            }
        return d[a.size()][b.size()];
    }

    // These two belong to no command's table. `parse` recognises them by their words, and the help
    // text and the suggestions add them by hand.
    const Option helpOption { "--help", "", "print this help and exit", "", std::nullopt, {} };
    const Option versionOption { "--version", "", "print the version and exit", "", std::nullopt, {} };

    // Replaces the first mark only. `found` is overwritten on each call and tells the caller
    // whether it still has to append the text itself.
    std::string replaced (std::string text, const std::string& mark, const std::string& by, bool& found)
    {
        const auto at = text.find (mark);
        found = at != std::string::npos;
        if (found)
            text.replace (at, mark.size(), by);
        return text;
    }

    std::string optionLine (const Option& o)
    {
        std::string left = "  " + o.name + (o.valueName.empty() ? "" : " " + o.valueName);
        // Help text starts at column 19: "  --lead FRAMES" is 15 characters and gets 4 spaces. A
        // left side of 19 or more gets two spaces, so the parts never touch.
        left += left.size() < 19 ? std::string (19 - left.size(), ' ') : "  ";
        std::string text = o.help;
        bool found = false;
        // A "{bounds}" mark in the help places the range inside the sentence; without one it
        // follows in parentheses. Choices work the same way below.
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
        if (! o.defaultText.empty())
            text += "; default " + o.defaultText;
        return left + text + "\n";
    }

    // The outcome needs no setting, as a new Parsed starts out refused.
    Parsed refused (const Command* command, std::string why)
    {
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

    // `listed` leads into the full list of names and is used only when nearestName finds nothing.
    std::string unknown (const char* kind, const std::string& word, const std::vector<std::string>& names, const std::string& listed)
    {
        const auto near = nearestName (word, names);
        return std::string ("unknown ") + kind + " " + word + (near.empty() ? "; " + listed + joined (names) : "; did you mean " + near + "?");
    }
}

// A flag is stored with an empty value, so ask for it here: `text` returns the same empty string
// for a given flag and an absent one.
bool Given::has (const std::string& name) const { return count (name) > 0; }

std::size_t Given::count (const std::string& name) const
{
    return (std::size_t) std::count_if (given.begin(), given.end(), [&] (const Entry& e) { return e.name == name; });
}

std::string Given::text (const std::string& name, const std::string& fallback) const
{
    // Walks backwards so that the last of several wins: 5 and then 7 gives 7.
    for (auto e = given.rbegin(); e != given.rend(); ++e)
        if (e->name == name)
            return e->value;
    return fallback;
}

// Meant for options with bounds, whose text parseBounded has already read in full; strtod returns
// 0 for text that holds no number.
double Given::number (const std::string& name, double fallback) const
{
    return has (name) ? std::strtod (text (name).c_str(), nullptr) : fallback;
}

// Tries closeness first and a unique beginning second. Dashes are dropped on both sides, so "lead"
// can still find "--lead".
std::string nearestName (const std::string& word, const std::vector<std::string>& names)
{
    const auto core = withoutDashes (word);
    std::string best;
    // One above the largest distance allowed, so the first acceptable name is taken; the strict
    // comparison below then keeps the earlier name on a tie.
    std::size_t bestDistance = 3;
    std::vector<std::string> beginning;
    for (const auto& name : names)
    {
        const auto target = withoutDashes (name);
        // A third of the name's length, held between 1 and 2: "lead" tolerates one edit, "version"
        // two. Otherwise short names would match almost anything.
        const auto allowed = std::min<std::size_t> (2, std::max<std::size_t> (1, target.size() / 3));
        const auto distance = editDistance (core, target);
        if (distance <= allowed && distance < bestDistance)
        {
            best = name;
            bestDistance = distance;
        }
        // "ver" is four edits from "version", too far for the test above, but it begins that name.
        // A single letter is too little to go on.
        if (core.size() >= 2 && target.compare (0, core.size(), core) == 0)
            beginning.push_back (name);
    }
    // Two names with the same beginning leave the word ambiguous, so neither is suggested.
    if (best.empty() && beginning.size() == 1)
        best = beginning.front();
    return best;
}

CommandLine::CommandLine (std::string program, std::string summaryLine, std::vector<Command> table)
    : name (std::move (program)), summary (std::move (summaryLine)), commands (std::move (table))
{
}

// The match is exact; null means no such command.
const Command* CommandLine::find (const std::string& command) const
{
    for (const auto& c : commands)
        if (c.name == command)
            return &c;
    return nullptr;
}

Parsed CommandLine::parse (int argc, const char* const* argv) const
{
    std::vector<std::string> words;
    // Skips the program's name. A null entry becomes an empty word, which is then refused like any
    // other wrong word.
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
    // Plain "help" counts only in this place; after a command it is an unexpected argument. These
    // tests precede the lookup, so a command named "help" could never be reached.
    const auto& first = words.front();
    if (first == "--help" || first == "-h" || first == "help")
        return outcome (Parsed::Outcome::help, nullptr);
    if (first == "--version")
        return outcome (Parsed::Outcome::version, nullptr);
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    if (first.rfind ("-", 0) == 0)
        return refused (nullptr, unknown ("option", first, { helpOption.name, versionOption.name }, name + " takes "));

    const Command* command = find (first);
    if (command == nullptr)
        return refused (nullptr, unknown ("command", first, commandNames, "the commands are "));

    std::vector<std::string> optionNames;
    for (const auto& o : command->options)
        optionNames.push_back (o.name);
    // Added so that a slip such as "--hlep" after a command can be answered with "--help".
    optionNames.push_back (helpOption.name);
    optionNames.push_back (versionOption.name);

    Parsed parsed;
    parsed.command = command;
    for (std::size_t i = 1; i < words.size(); ++i)
    {
        const auto& word = words[i];
        // Words are judged in order: help wins over whatever follows it, but a bad option before
        // it is refused first. Options gathered so far are dropped.
        if (word == "--help" || word == "-h")
            return outcome (Parsed::Outcome::help, command);
        if (word == "--version")
            return outcome (Parsed::Outcome::version, command);
        // A lone "-" counts as an argument, not as an option.
        if (word.rfind ("-", 0) != 0 || word == "-")
            return refused (command, "unexpected argument '" + word + "' (" + command->name + " takes options only)");

        // Only words with two dashes are split, at the first "=", so "--out=a=b" carries the value
        // "a=b". With npos, substr keeps the whole word as the name.
        const auto equals = word.rfind ("--", 0) == 0 ? word.find ('=') : std::string::npos;
        const auto optionName = word.substr (0, equals);
        const auto option = std::find_if (command->options.begin(), command->options.end(),
                                          [&] (const Option& o) { return o.name == optionName; });
        if (option == command->options.end())
            return refused (command, unknown ("option", optionName, optionNames, command->name + " takes "));

        // Without "=", the next word is taken whatever it looks like, so "--lead -3" reads -3 and
        // "--lead --help" takes "--help" as the value. The ++i keeps the loop from judging that
        // word again.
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

        // An empty value, as in "--lead=", fails this check too. The parsed number is discarded;
        // the text is stored and read again by Given::number.
        if (option->bounds)
        {
            std::string error;
            if (! parseBounded (optionName.c_str(), value.c_str(), *option->bounds, error))
                return refused (command, error);
        }
        if (! option->choices.empty() && std::find (option->choices.begin(), option->choices.end(), value) == option->choices.end())
            return refused (command, optionName + " wants one of " + joined (option->choices) + ", not '" + value + "'");
        // Repeats are kept, not refused: `count` sees each one.
        parsed.options.add (optionName, value);
    }
    // Reached only when every word has passed.
    parsed.outcome = Parsed::Outcome::run;
    return parsed;
}

std::string CommandLine::help (const Command& command) const
{
    std::string usage = command.usage;
    // Without a usage text, one is built from the table, such as "[--lead FRAMES]" for an option
    // with a value.
    if (usage.empty())
        for (const auto& o : command.options)
            usage += (usage.empty() ? "[" : " [") + o.name + (o.valueName.empty() ? "" : " " + o.valueName) + "]";
    std::string text = "usage: " + name + " " + command.name + (usage.empty() ? "" : " " + usage) + "\n" + command.summary + "\n";
    for (const auto& o : command.options)
        text += optionLine (o);
    text += optionLine (helpOption);
    text += optionLine (versionOption);
    text += command.notes;
    // Ends the notes with a newline if they lack one, so the next output starts on its own line.
    if (! command.notes.empty() && command.notes.back() != '\n')
        text += "\n";
    return text;
}

std::string CommandLine::help() const
{
    std::vector<std::string> commandNames;
    for (const auto& c : commands)
        commandNames.push_back (c.name);
    std::string text = "usage: " + name + " " + joined (commandNames, "|") + " [options]   (" + name
                     + " COMMAND --help lists a command's options)\n" + summary + "\n";
    // Names are padded to 10 characters, so "play" gets six spaces; longer ones get two. Only the
    // summary's first line is shown, and with no newline substr takes it all.
    for (const auto& c : commands)
        text += "  " + c.name + std::string (c.name.size() < 10 ? 10 - c.name.size() : 2, ' ') + c.summary.substr (0, c.summary.find ('\n'))
              + "\n";
    text += optionLine (helpOption);
    text += optionLine (versionOption);
    for (const auto& c : commands)
        text += "\n" + help (c);
    return text;
}

int CommandLine::finish (const Parsed& parsed) const
{
    // Run, help and version all return 0, so a caller must check the outcome itself before running
    // the command.
    switch (parsed.outcome)
    {
        case Parsed::Outcome::run:
            return 0;
        case Parsed::Outcome::help:
            std::fputs ((parsed.command != nullptr ? help (*parsed.command) : help()).c_str(), stdout);
            return 0;
        case Parsed::Outcome::version:
            std::printf ("%s %s\n", name.c_str(), version());
            return 0;
        case Parsed::Outcome::refused:
            break;
    }
    std::fprintf (stderr, "%s: %s\n", name.c_str(), parsed.error.c_str());
    // The command is null when the refusal came before one was recognised; the usage line then
    // names them all.
    if (parsed.command != nullptr)
        std::fprintf (stderr, "(%s %s --help lists its options)\n", name.c_str(), parsed.command->name.c_str());
    else
    {
        std::vector<std::string> commandNames;
        for (const auto& c : commands)
            commandNames.push_back (c.name);
        std::fprintf (stderr, "usage: %s %s [options]   (%s COMMAND --help lists a command's options)\n", name.c_str(),
                      joined (commandNames, "|").c_str(), name.c_str());
    }
    return 2;
}

int CommandLine::refuse (const std::string& message, int exitCode) const
{
    std::fprintf (stderr, "%s: %s\n", name.c_str(), message.c_str());
    return exitCode;
}

// The macro must expand to a string, as `finish` prints it with %s.
const char* version() { return KESTRUNE_VERSION; }

} // namespace kestrune::standin

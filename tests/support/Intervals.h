#pragma once
// Time spans recorded by tests that watch several actors at once, and the
// questions asked of them: did two overlap, did one meet any of a set.

#include <algorithm>
#include <chrono>
#include <iterator>
#include <vector>

namespace kestrune::test
{

using SteadyTime = std::chrono::steady_clock::time_point;

struct Span
{
    SteadyTime from, to;
};

// The union of `spans` as disjoint spans in time order.
inline std::vector<Span> merged (std::vector<Span> spans)
{
    std::sort (spans.begin(), spans.end(), [] (const Span& a, const Span& b) { return a.from < b.from; });
    std::vector<Span> out;
    for (const auto& s : spans)
        if (! out.empty() && s.from <= out.back().to)
            out.back().to = std::max (out.back().to, s.to);
        else
            out.push_back (s);
    return out;
}

// Whether `s` shares a moment with any of `sortedDisjoint` (as merged() gives them).
inline bool overlapsAny (const std::vector<Span>& sortedDisjoint, const Span& s)
{
    auto it = std::upper_bound (sortedDisjoint.begin(), sortedDisjoint.end(), s.to,
                                [] (SteadyTime t, const Span& x) { return t < x.from; });
    return it != sortedDisjoint.begin() && std::prev (it)->to > s.from;
}

// How many of `spans` begin before every earlier-beginning one has ended.
inline long overlapping (std::vector<Span> spans)
{
    std::sort (spans.begin(), spans.end(), [] (const Span& a, const Span& b) { return a.from < b.from; });
    long overlaps = 0;
    for (std::size_t i = 1; i < spans.size(); ++i)
    {
        overlaps += spans[i].from < spans[i - 1].to;
        spans[i].to = std::max (spans[i].to, spans[i - 1].to); // the latest end so far
    }
    return overlaps;
}

} // namespace kestrune::test

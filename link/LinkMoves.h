#pragma once
// Every change of the link's state that a row of STATES.md makes, as (from,
// to) pairs with the rows that make them. `MonitorShmHost::moveTo` is the one
// setter of the state; in the builds the tests use (KESTRUNE_CHECK_LINK_MOVES)
// it stops the process on a move no row makes. The tests' documents check
// (tests/docs/check_states.py) keeps these lines and the table's rows in step,
// so a row and its move change together.

#include "MonitorShmHost.h"

namespace kestrune::link
{

struct Move
{
    LinkState from, to;
};

// One move a line, each naming its rows: the documents check reads them.
inline constexpr Move allowedMoves[] = {
    { LinkState::closed, LinkState::serving }, // row 1
    { LinkState::closed, LinkState::standingBy }, // row 2
    { LinkState::closed, LinkState::seeking }, // row 3
    { LinkState::seeking, LinkState::serving }, // row 5
    { LinkState::seeking, LinkState::standingBy }, // row 6
    { LinkState::seeking, LinkState::closed }, // row 26
    { LinkState::serving, LinkState::repairPending }, // rows 10, 11, 13, 14, 16
    { LinkState::serving, LinkState::closed }, // row 26
    { LinkState::repairPending, LinkState::serving }, // rows 10, 13, 14, 19
    { LinkState::repairPending, LinkState::seeking }, // rows 11, 14
    { LinkState::repairPending, LinkState::standingBy }, // row 13
    { LinkState::repairPending, LinkState::closed }, // row 26
    { LinkState::standingBy, LinkState::serving }, // row 21
    { LinkState::standingBy, LinkState::takingOver }, // rows 22, 23, 24
    { LinkState::standingBy, LinkState::closed }, // row 26
    { LinkState::takingOver, LinkState::serving }, // row 22
    { LinkState::takingOver, LinkState::seeking }, // rows 23, 24
    { LinkState::takingOver, LinkState::closed }, // row 26
};

inline constexpr bool isAllowedMove (LinkState from, LinkState to)
{
    for (const auto& move : allowedMoves)
        if (move.from == from && move.to == to)
            return true;
    return false;
}

// Whether this build stops on a move no row makes: the tests' builds do, the
// shipped bundle never (it has no way to say so, and must not stop the DAW).
#ifdef KESTRUNE_CHECK_LINK_MOVES
inline constexpr bool movesChecked = true;
#else
inline constexpr bool movesChecked = false;
#endif

} // namespace kestrune::link

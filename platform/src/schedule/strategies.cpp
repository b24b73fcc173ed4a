// The strategies: random, PCT and the exhaustive search within a bound of
// preemptions (see engine.h).

#include "engine.h"
#include "../tasks.h"

namespace host::schedule {

// Supplies the decisions of a schedule: choose picks a position by random draw, priority or forced
// prefix and appends it to run.trail, and backtrack turns that trail into the next prefix of a
// depth-first search. Random draws come from run.rng, so equal seeds give equal draws.
uint64_t splitmix(uint64_t *state)
{
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t random_below(uint64_t n)
{
    return splitmix(&run.rng) % n;
}

// options[0..n): slots or ADVANCE. Returns the position chosen.
uint32 choose(const uint32 *options, uint32 n, bool current_first)
{
    ChoicePoint cp = {0, (uint16)n, current_first, options[n - 1] == ADVANCE, run.preemptions};
    uint32 pos = 0;
    switch (run.mode) {
    case MODE_RANDOM:
        pos = (uint32)random_below(n);
        break;
    case MODE_PCT: {
        // The clock's priority, INT64_MIN + 1, still beats this start value. On equal priorities
        // the earlier position wins.
        int64_t best = INT64_MIN;
        for (uint32 i = 0; i < n; i++) {
            int64_t p = options[i] == ADVANCE ? run.clock_priority : run.slots[options[i]].priority;
            if (p > best) {
                best = p;
                pos = i;
            }
        }
        break;
    }
    case MODE_FORCED:
        // Past the end of the prefix the plain continuation is taken.
        pos = run.trail.size() < run.forced.size() ? run.forced[run.trail.size()] : 0;
        if (pos >= n)
            fail("the replayed schedule does not fit this run (choice point %zu has %u options, "
                 "the replay asks for %u): the scenario is not deterministic",
                 run.trail.size(), (unsigned)n, (unsigned)pos);
        break;
    }
    cp.chosen = (uint16)pos;
    if (preempts(cp, pos))
        run.preemptions++;
    run.trail.push_back(cp);
    return pos;
}

void pct_lower(SchedSlot *me)
{
    if (run.mode != MODE_PCT || me->state == SLOT_ENDED)
        return;
    // With depth 3, change point 0 gives priority -3 and change point 1 gives -2.
    for (size_t i = 0; i < run.change_points.size(); i++)
        if (run.change_points[i] == run.steps)
            me->priority = (int64_t)i - (int64_t)run.depth;  // below every initial priority
}

// Exhaustive: the next prefix after this run, or false when none is left.
bool backtrack(Explorer *ex)
{
    for (size_t i = run.trail.size(); i-- > 0;) {
        const ChoicePoint &cp = run.trail[i];
        // A point over the bound is skipped whole, since its higher positions preempt no less.
        // With choices 0, 1, 0 of two options each and the bound allowing it, the next prefix is
        // 0, 1, 1; after that one, it is 1 alone.
        if (cp.chosen + 1u >= cp.options ||
            cp.preemptions_before + (preempts(cp, cp.chosen + 1u) ? 1u : 0u) > ex->bound)
            continue;
        ex->next_forced.clear();
        for (size_t j = 0; j < i; j++)
            ex->next_forced.push_back(run.trail[j].chosen);
        ex->next_forced.push_back((uint16)(cp.chosen + 1u));
        return true;
    }
    return false;
}

}  // namespace host::schedule

// Checks KeyTable maps and sets of every key width against the standard
// containers, the spread of structured keys, and times them against random ones.
#include "check.h"
#include "hash/key_table.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <source_location>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using kx::hash::HashKeys;
using kx::hash::KeyTable;
using kx::hash::thread_hash_keys;

using checks::check;

namespace {

// Tests KeyTable, as a set (KeyTable<Key>) and as a map to uint64 values, at key widths of 8, 16,
// 32 and 64 bits. Most tests replay random, repeated and edge keys into a table and into
// std::unordered_map or std::unordered_set, and compare every insert's return, the sizes and the
// lookups. Other tests cover moves, reserves that fail, per-thread hash keys, how evenly hashes of
// structured keys spread, and how fast structured keys run against random ones. main owns one
// seeded generator and passes it by reference to each test in turn, so the order of calls in main
// decides which keys every test draws. Failures go through checks::check, and most loops stop at
// their first disagreement.
template <class Key>
std::string width_name() {
    return "uint" + std::to_string(8 * sizeof(Key));
}

// An absent value prints as "none", so a message tells a missing entry apart from a stored 0.
std::string show(std::optional<std::uint64_t> v) { return v ? std::to_string(*v) : std::string("none"); }

// Keys a table must treat like any other: zero, one, all ones, and the most
// negative signed value of the width (which the table keeps outside its array).
template <class Key>
std::vector<Key> edge_keys() {
    // Key{1} is promoted to int before the shift, so narrow widths work: for uint8_t the shift by
    // 7 gives 128, which casts back to 0x80, and top + 1 and top - 1 give 0x81 and 0x7F.
    const Key top = static_cast<Key>(Key{1} << (8 * sizeof(Key) - 1));
    return {Key{0}, Key{1}, std::numeric_limits<Key>::max(), top, static_cast<Key>(top + 1),
            static_cast<Key>(top - 1)};
}

// Mixes full-width random keys with draws from a small pool (so that keys
// repeat and values get replaced) and with the edge keys.
template <class Key>
std::vector<Key> mixed_keys(std::mt19937_64& rng, std::size_t n) {
    // 64 pool keys take about a quarter of 200000 draws, so each one repeats roughly 781 times.
    // For uint8_t even the full-width draws truncate to 256 values and repeat heavily.
    std::vector<Key> pool(64);
    for (Key& k : pool) k = static_cast<Key>(rng());
    const std::vector<Key> edges = edge_keys<Key>();
    std::vector<Key> keys;
    keys.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Cases 0 and 1 each take a quarter of the draws; the default case takes the other half.
        switch (rng() % 4) {
            case 0: keys.push_back(pool[rng() % pool.size()]); break;
            case 1: keys.push_back(edges[rng() % edges.size()]); break;
            default: keys.push_back(static_cast<Key>(rng())); break;
        }
    }
    return keys;
}

template <class Key>
void test_map_against_reference(std::mt19937_64& rng) {
    // Each width runs twice: once growing through every resize, and once into storage reserved for
    // all keys up front.
    for (const bool reserved : {false, true}) {
        const std::string name = width_name<Key>() + (reserved ? " reserved map" : " growing map");
        const std::vector<Key> keys = mixed_keys<Key>(rng, 200000);
        KeyTable<Key, std::uint64_t> table(thread_hash_keys());
        if (reserved) table.reserve(keys.size());
        std::unordered_map<Key, std::uint64_t> ref;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // A fresh value on every insert means a repeated key must return the value it held
            // just before. That is why expected is read from ref before ref is overwritten.
            const std::uint64_t value = rng();
            std::optional<std::uint64_t> expected;
            if (auto it = ref.find(keys[i]); it != ref.end()) expected = it->second;
            ref[keys[i]] = value;
            const std::optional<std::uint64_t> got = table.insert(keys[i], value);
            // The first mismatch ends the test, since every later comparison would be off from it.
            if (got != expected) {
                check(false, name + ": insert of " + std::to_string(keys[i]) + " returned " + show(got) +
                                 ", expected " + show(expected));
                return;
            }
        }
        check(table.size() == ref.size(), name + ": size " + std::to_string(table.size()) + " vs " +
                                              std::to_string(ref.size()));
        // The probes are 100000 new mixed keys, many of them absent at the wider widths, followed
        // by every inserted key. This covers both the miss path and the hit path.
        std::vector<Key> probes = mixed_keys<Key>(rng, 100000);
        probes.insert(probes.end(), keys.begin(), keys.end());
        for (const Key k : probes) {
            const std::uint64_t* got = table.find(k);
            const auto it = ref.find(k);
            // A key absent from ref must give nullptr. A present key must give a non-null pointer
            // to its latest value.
            const bool same = it == ref.end() ? got == nullptr : got != nullptr && *got == it->second;
            if (!same) {
                check(false, name + ": find of " + std::to_string(k) + " disagrees with the reference");
                return;
            }
        }
    }
}

template <class Key>
void test_set_against_reference(std::mt19937_64& rng) {
    const std::string name = width_name<Key>() + " set";
    const std::vector<Key> keys = mixed_keys<Key>(rng, 200000);
    KeyTable<Key> table(thread_hash_keys());
    std::unordered_set<Key> ref;
    for (const Key k : keys) {
        // Mix the ways in so that each sees tables built by the others; a hash
        // taken for a hashed table is one the table may grow past before use.
        constexpr bool hashed = requires { table.insert_hashed(k, table.hash(k)); };
        bool added;
        switch (rng() % (hashed ? 3 : 2)) {
            case 0: added = table.insert(k); break;
            case 1:
                // insert_new is called only after contains reports the key absent, so it never
                // sees a duplicate here.
                added = !table.contains(k);
                if (added) table.insert_new(k);
                break;
            default:
                if constexpr (hashed) {
                    const std::uint64_t h = table.hash(k);
                    // The same hash h is used for the prefetch and for the insert that follows it.
                    table.prefetch_hashed(h);
                    added = table.insert_hashed(k, h);
                }
                break;
        }
        // ref.insert(k).second is true exactly when k was new, which is what every way in must
        // report as added.
        if (added != ref.insert(k).second) {
            check(false, name + ": adding " + std::to_string(k) + " disagrees with the reference");
            return;
        }
    }
    check(table.size() == ref.size(), name + ": size " + std::to_string(table.size()) + " vs " +
                                          std::to_string(ref.size()));
    for (const Key k : mixed_keys<Key>(rng, 100000)) {
        if (table.contains(k) != ref.contains(k)) {
            check(false, name + ": contains of " + std::to_string(k) + " disagrees with the reference");
            return;
        }
    }
}

template <class Key>
void test_empty_tables() {
    const std::string name = width_name<Key>();
    KeyTable<Key, std::uint64_t> map(thread_hash_keys());
    KeyTable<Key> set(thread_hash_keys());
    KeyTable<Key, std::uint64_t> reserved(thread_hash_keys());
    // A reserve with no inserts leaves storage but no entries. Every edge key, the one kept
    // outside the array included, must still be missing.
    reserved.reserve(1000);
    for (const Key k : edge_keys<Key>()) {
        check(map.find(k) == nullptr, name + ": empty map finds " + std::to_string(k));
        check(reserved.find(k) == nullptr, name + ": reserved empty map finds " + std::to_string(k));
        check(!set.contains(k), name + ": empty set contains " + std::to_string(k));
    }
    check(map.size() == 0 && set.size() == 0 && reserved.size() == 0, name + ": empty tables have a size");
}

// Each label maps to the position of its last occurrence.
struct ReplacementCase {
    std::vector<std::uint8_t> labels;
    std::vector<std::optional<std::uint64_t>> returned;
    std::vector<std::pair<std::uint8_t, std::uint64_t>> final_map;
};

template <class Key>
void test_replacement() {
    // For labels 3,1,3: the inserts at 0 and 1 are new, and the insert at 2 returns 3's old value
    // 0, leaving 3→2 and 1→1. For labels 5,5,5 the inserts return none, 0 and 1, leaving 5→2.
    const std::vector<ReplacementCase> cases = {
        {{3, 1, 3}, {std::nullopt, std::nullopt, 0}, {{3, 2}, {1, 1}}},
        {{5, 5, 5}, {std::nullopt, 0, 1}, {{5, 2}}},
    };
    for (const ReplacementCase& c : cases) {
        KeyTable<Key, std::uint64_t> table(thread_hash_keys());
        for (std::size_t i = 0; i < c.labels.size(); ++i) {
            // Each label is converted to Key and stored with its position i as the value.
            const auto got = table.insert(c.labels[i], i);
            check(got == c.returned[i], width_name<Key>() + ": insert #" + std::to_string(i) + " returned " +
                                            show(got) + ", expected " + show(c.returned[i]));
        }
        check(table.size() == c.final_map.size(), width_name<Key>() + ": size after replacements");
        for (const auto& [label, position] : c.final_map) {
            const std::uint64_t* got = table.find(label);
            check(got != nullptr && *got == position,
                  width_name<Key>() + ": label " + std::to_string(label) + " should map to " + std::to_string(position));
        }
    }
}

// From empty to a million keys through every doubling, by insert_new alone.
template <class Key>
void test_set_growth(std::mt19937_64& rng) {
    const std::string name = width_name<Key>() + " set growth";
    std::vector<Key> keys;
    std::unordered_set<Key> ref;
    // A million distinct keys need at least 32 bits, which is why main runs this only for uint32_t
    // and uint64_t.
    while (keys.size() < 1000000) {
        const Key k = static_cast<Key>(rng());
        if (ref.insert(k).second) keys.push_back(k);
    }
    KeyTable<Key> table(thread_hash_keys());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        table.insert_new(keys[i]);
        // The size is checked after every insert, so a miscount at any doubling is caught where it
        // happens.
        if (table.size() != i + 1) {
            check(false, name + ": size " + std::to_string(table.size()) + " after " + std::to_string(i + 1));
            return;
        }
    }
    std::size_t missing = 0;
    for (const Key k : keys) missing += !table.contains(k);
    check(missing == 0, name + ": " + std::to_string(missing) + " inserted keys not found");
    std::size_t wrong = 0;
    // A fresh million draws are checked against ref. At 32 bits a few of them hit inserted keys;
    // most miss.
    for (int i = 0; i < 1000000; ++i) {
        const Key k = static_cast<Key>(rng());
        wrong += table.contains(k) != ref.contains(k);
    }
    check(wrong == 0, name + ": " + std::to_string(wrong) + " wrong answers for random keys");
}

// The direct tables hold every key of their width.
template <class Key>
void test_full_width_set() {
    const std::string name = width_name<Key>() + " full set";
    KeyTable<Key> table(thread_hash_keys());
    // all is 256 for uint8_t and 65536 for uint16_t, the widths main passes here.
    const std::uint64_t all = std::uint64_t{1} << (8 * sizeof(Key));
    // Only the even keys go in: 128 of them for uint8_t.
    for (std::uint64_t k = 0; k < all; k += 2) table.insert_new(static_cast<Key>(k));
    std::size_t wrong = 0;
    for (std::uint64_t k = 0; k < all; ++k) wrong += table.contains(static_cast<Key>(k)) != (k % 2 == 0);
    check(wrong == 0, name + ": " + std::to_string(wrong) + " wrong answers with the even keys in");
    std::size_t added = 0;
    // insert returns true only for a new key, so the sum counts the odd keys, all / 2. The table
    // then holds every value of the width.
    for (std::uint64_t k = 0; k < all; ++k) added += table.insert(static_cast<Key>(k));
    check(added == all / 2 && table.size() == all, name + ": adding the odd keys");
}

template <class Key>
void test_moves() {
    const std::string name = width_name<Key>() + " move";
    // These six edge keys are distinct at every width; for uint8_t they are 0, 1, 255, 128, 129
    // and 127.
    const std::vector<Key> keys = edge_keys<Key>();
    KeyTable<Key, std::uint64_t> source(thread_hash_keys());
    for (std::size_t i = 0; i < keys.size(); ++i) source.insert(keys[i], 100 + i);
    const std::size_t n = source.size();

    KeyTable<Key, std::uint64_t> moved(std::move(source));
    // Move construction must leave the source with size 0.
    check(moved.size() == n && source.size() == 0, name + ": construction moves the entries");
    // Assigning over a table that owns storage must release it (the leak
    // checker sees it if not).
    KeyTable<Key, std::uint64_t> target(thread_hash_keys());
    for (int i = 0; i < 100; ++i) target.insert(static_cast<Key>(i * 7 + 2), 1);
    target = std::move(moved);
    check(target.size() == n && moved.size() == 0, name + ": assignment moves the entries");
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::uint64_t* got = target.find(keys[i]);
        check(got != nullptr && *got == 100 + i, name + ": key " + std::to_string(keys[i]) + " lost in the move");
        check(source.find(keys[i]) == nullptr && moved.find(keys[i]) == nullptr,
              name + ": moved-from table still finds " + std::to_string(keys[i]));
    }
    // A moved-from table is empty and usable.
    const bool took = !source.insert(keys[1], 9).has_value();
    const std::uint64_t* nine = source.find(keys[1]);
    check(took && nine != nullptr && *nine == 9 && source.size() == 1, name + ": moved-from map does not take new entries");

    KeyTable<Key> set(thread_hash_keys());
    for (const Key k : keys) set.insert(k);
    KeyTable<Key> set_moved(std::move(set));
    check(set_moved.size() == keys.size() && set.size() == 0 && !set.contains(keys[0]),
          name + ": set construction");
    KeyTable<Key> set_target(thread_hash_keys());
    set_target.insert(keys[2]);
    set_target = std::move(set_moved);
    bool all_in = true;
    for (const Key k : keys) all_in = all_in && set_target.contains(k);
    check(all_in && set_target.size() == keys.size() && set_moved.size() == 0, name + ": set assignment");
    // The moved-from set must also accept a key: insert returns true, and contains finds the key
    // afterwards.
    check(set.insert(keys[0]) && set.contains(keys[0]), name + ": moved-from set does not take new keys");
}

void test_allocation_failure() {
    KeyTable<std::uint64_t, std::uint64_t> map(thread_hash_keys());
    // The keys are k shifted into bit 40 and up, with value k, so the later lookups can check each
    // stored value exactly.
    for (std::uint64_t k = 1; k <= 100; ++k) map.insert(k << 40, k);
    KeyTable<std::uint64_t> set(thread_hash_keys());
    for (std::uint64_t k = 1; k <= 100; ++k) set.insert(k << 40);
    // The first overflows the size computation; the second asks the system
    // for more address space than it has.
    for (const std::size_t n : {std::numeric_limits<std::size_t>::max(), std::size_t{1} << 58}) {
        bool map_threw = false;
        bool set_threw = false;
        try {
            map.reserve(n);
        } catch (const std::bad_alloc&) {
            map_threw = true;
        }
        try {
            set.reserve(n);
        } catch (const std::bad_alloc&) {
            set_threw = true;
        }
        check(map_threw && set_threw, "reserve(" + std::to_string(n) + ") did not throw std::bad_alloc");
    }
    // After both failed reserves, the tables must still hold exactly their 100 entries with the
    // same values.
    bool intact = map.size() == 100 && set.size() == 100;
    for (std::uint64_t k = 1; k <= 100; ++k) {
        const std::uint64_t* v = map.find(k << 40);
        intact = intact && v != nullptr && *v == k && set.contains(k << 40);
    }
    check(intact, "a failed reserve changed the table");
    // Key 1 was never inserted, so a working table returns no old value from the map and true from
    // the set.
    check(!map.insert(1, 1).has_value() && set.insert(1), "a table whose reserve failed takes no new keys");
}

void test_thread_keys() {
    // Two back-to-back calls on one thread must differ only by key0 stepping by one.
    const HashKeys a = thread_hash_keys();
    const HashKeys b = thread_hash_keys();
    check(b.key0 == a.key0 + 1 && b.key1 == a.key1, "consecutive keys on one thread should step key0 by one");
    HashKeys other[2] = {};
    // Each thread is joined before the next starts. The lambda writes its keys through a reference
    // into other.
    for (HashKeys& keys : other) std::thread([&keys] { keys = thread_hash_keys(); }).join();
    for (const HashKeys& c : other) {
        check(c.key1 != a.key1 && c.key0 - a.key0 > 1000000, "a new thread reused this thread's keys");
    }
    check(other[0].key0 != other[1].key0 && other[0].key1 != other[1].key1, "two new threads got the same keys");
}

// Tables pick a key's group by the top bits of hash(key). For structured keys
// those bits must fall as evenly as for random keys under every pair of hash
// keys, not only under most: a thread's tables all share key1. Measured as
// the chi-square per bucket of the top 16 bits, which is 1 for random keys.
template <class Key>
void test_structured_keys_spread_under_every_seed(std::mt19937_64& rng) {
    // There are 2^17 keys over 2^16 buckets, a mean of 2 per bucket.
    constexpr int bits = 16;
    constexpr std::size_t n = std::size_t{1} << 17;
    const std::vector<std::pair<std::string, std::function<Key(std::uint64_t)>>> families = {
        {"0, 1, 2, ...", [](std::uint64_t i) { return static_cast<Key>(i); }},
        {"multiples of 2^12", [](std::uint64_t i) { return static_cast<Key>(i << 12); }},
        {"apart in the high bits", [](std::uint64_t i) { return static_cast<Key>(i << (8 * sizeof(Key) - 17)); }},
    };
    std::vector<std::uint32_t> buckets(std::size_t{1} << bits);
    double worst = 0;
    std::string worst_family;
    for (int trial = 0; trial < 32; ++trial) {
        // 32 random pairs of hash keys are tried; each table is used only for its hash function.
        const KeyTable<Key> table(HashKeys{rng(), rng()});
        for (const auto& [family, key_at] : families) {
            std::fill(buckets.begin(), buckets.end(), 0);
            // The bucket is the top 16 bits of the 64-bit hash, the bits the existing comment says
            // pick a group.
            for (std::uint64_t i = 0; i < n; ++i) ++buckets[table.hash(key_at(i)) >> (64 - bits)];
            const double mean = static_cast<double>(n) / buckets.size();
            double chi = 0;
            // Summing (c - mean)^2 / mean and dividing by 65536 buckets gives about 1 for counts
            // scattered as random keys scatter them. The limit allows 1.1.
            for (const std::uint32_t c : buckets) chi += (c - mean) * (c - mean) / mean;
            chi /= static_cast<double>(buckets.size());
            // The worst value over every trial and family is kept, so one bad seed for one family
            // fails the test.
            if (chi > worst) {
                worst = chi;
                worst_family = family;
            }
        }
    }
    check(worst < 1.1, width_name<Key>() + " keys " + worst_family + " spread unevenly: chi-square per bucket " +
                           std::to_string(worst) + ", 1 for random keys");
}

// Timing of structured keys against random keys of the same count.

using Clock = std::chrono::steady_clock;

// sink collects the found counts of every timed run, so the results of the lookups feed a value
// that outlives them.
std::uint64_t sink = 0;

// Runs f over the keys in chunks and gives up once past the deadline, so that
// keys which all collide fail within seconds instead of running for hours.
template <class Key, class F>
bool for_keys(const std::vector<Key>& keys, Clock::time_point deadline, F&& f) {
    // The deadline is checked once per 4096 keys, so a run overshoots it by at most one chunk.
    constexpr std::size_t chunk = 4096;
    for (std::size_t begin = 0; begin < keys.size(); begin += chunk) {
        const std::size_t end = std::min(keys.size(), begin + chunk);
        for (std::size_t i = begin; i < end; ++i) f(i, keys[i]);
        if (Clock::now() > deadline) return false;
    }
    return true;
}

// Best of three: a set built from empty (growth included) and a reserved map,
// then every key looked up in both; repeated so that small key sets run long
// enough to time. Infinity when a run overshoots its budget.
template <class Key>
double time_tables(const std::vector<Key>& keys, int rounds, double budget_seconds) {
    double best = std::numeric_limits<double>::infinity();
    for (int trial = 0; trial < 3; ++trial) {
        const Clock::time_point start = Clock::now();
        // The budget, given in seconds as a double, is converted to the clock's duration type.
        const Clock::time_point deadline =
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(budget_seconds));
        std::uint64_t found = 0;
        bool in_time = true;
        for (int r = 0; r < rounds && in_time; ++r) {
            KeyTable<Key> set(thread_hash_keys());
            KeyTable<Key, std::uint64_t> map(thread_hash_keys());
            map.reserve(keys.size());
            // && short-circuits, so once one phase runs past the deadline, the later phases and
            // rounds are skipped. The set is built from empty; the map is reserved first.
            in_time = for_keys(keys, deadline, [&](std::size_t, Key k) { found += set.insert(k); }) &&
                      for_keys(keys, deadline, [&](std::size_t, Key k) { found += set.contains(k); }) &&
                      for_keys(keys, deadline, [&](std::size_t i, Key k) { map.insert(k, i); }) &&
                      for_keys(keys, deadline, [&](std::size_t, Key k) {
                          const std::uint64_t* v = map.find(k);
                          found += v != nullptr ? *v : 0;
                      });
        }
        sink += found;
        // Only runs that finished count. If all three overshoot, best stays infinity.
        if (in_time) best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

struct TimingCase {
    std::string name;
    std::size_t count;
    int rounds;
    std::function<std::uint64_t(std::uint64_t)> key_at;
};

template <class Key>
void test_structured_key_timing(std::mt19937_64& rng, const std::vector<TimingCase>& cases) {
    for (const TimingCase& c : cases) {
        std::vector<Key> structured(c.count);
        // key_at yields 64-bit values that are narrowed to Key. For the uint32 multiples of 2^12,
        // 999999 << 12 is still below 2^32, so the keys stay distinct.
        for (std::size_t i = 0; i < c.count; ++i) structured[i] = static_cast<Key>(c.key_at(i));
        std::unordered_set<Key> seen;
        std::vector<Key> random;
        // The random keys are drawn distinct, so both sets hold the same number of entries.
        while (random.size() < c.count) {
            const Key k = static_cast<Key>(rng());
            if (seen.insert(k).second) random.push_back(k);
        }
        // Random keys get 600 seconds. Structured keys get four times the random time plus 0.05 s,
        // and going past that gives infinity, an infinite ratio and the "ran past" message.
        const double t_random = time_tables(random, c.rounds, 600.0);
        const double t_structured = time_tables(structured, c.rounds, 4 * t_random + 0.05);
        const double ratio = t_structured / t_random;
        std::printf("timing %-28s structured %.4f s  random %.4f s  ratio %.2f\n", c.name.c_str(), t_structured,
                    t_random, ratio);
        // A ratio above 3, or an infinite one, fails.
        check(ratio <= 3.0, c.name + (std::isinf(ratio) ? std::string(": structured keys ran past 4 times the random keys' time")
                                                        : ": structured keys are " + std::to_string(ratio) +
                                                              " times slower than random"));
    }
}

template <class F>
void for_each_width(F&& f) {
    // The generic lambda's explicit template operator is called once per width, from 8 bits up to
    // 64.
    f.template operator()<std::uint8_t>();
    f.template operator()<std::uint16_t>();
    f.template operator()<std::uint32_t>();
    f.template operator()<std::uint64_t>();
}

}  // namespace

int main() {
    // With a fixed seed, every run draws the same keys; the hash keys come from thread_hash_keys,
    // not from this generator.
    std::mt19937_64 rng(20240611);

    test_thread_keys();

    for_each_width([&]<class Key>() {
        test_empty_tables<Key>();
        test_replacement<Key>();
        test_map_against_reference<Key>(rng);
        test_set_against_reference<Key>(rng);
        test_moves<Key>();
    });
    // Full-width sets run only at 8 and 16 bits, and million-key growth only at 32 and 64.
    test_full_width_set<std::uint8_t>();
    test_full_width_set<std::uint16_t>();
    test_set_growth<std::uint32_t>(rng);
    test_set_growth<std::uint64_t>(rng);

    test_allocation_failure();

    // The spread is measured at 64 and 32 bits. The timing tests below reuse the same generator
    // for their random keys.
    test_structured_keys_spread_under_every_seed<std::uint64_t>(rng);
    test_structured_keys_spread_under_every_seed<std::uint32_t>(rng);
    test_structured_key_timing<std::uint64_t>(
        rng, {
                 {"uint64 multiples of 2^20", 1000000, 1, [](std::uint64_t i) { return i << 20; }},
                 {"uint64 apart in high bits", 1000000, 1, [](std::uint64_t i) { return i << 44; }},
                 {"uint64 0..999", 1000, 1000, [](std::uint64_t i) { return i; }},
             });
    test_structured_key_timing<std::uint32_t>(
        rng, {
                 {"uint32 multiples of 2^12", 1000000, 1, [](std::uint64_t i) { return i << 12; }},
                 {"uint32 0..999", 1000, 1000, [](std::uint64_t i) { return i; }},
             });

    return checks::finish("key table");
}

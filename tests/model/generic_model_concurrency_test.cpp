// One table used from many threads at once, as the web workers, processing
// threads and transactor use it: writers, readers, visitors and id
// reservations without the lock. Meant for the ThreadSanitizer build, and a
// check that every id handed out is unique.
#include "backend/model/generic_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace {

using orv::generic_model;
using orv::model;

TEST(TableConcurrency, WritersReadersAndReservationsShareOneTable) {
    generic_model table("requests", orv::id_numbering::keep_rising);
    constexpr int writers = 4;
    constexpr int readers = 4;
    constexpr int rounds = 400;
    std::atomic<bool> writing{true};
    std::vector<std::vector<int>> ids_seen(writers);
    std::vector<std::thread> threads;

    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < rounds; ++i) {
                model row;
                row.set("writer", w);
                row.set("status", "wait");
                if (i % 3 == 0) {
                    // A frame and its channels know their ids before insertion.
                    row.id = table.take_next_id();
                }
                table.insert(row);
                ids_seen[w].push_back(row.id);
                model change(row.id);
                change.set("status", "done");
                std::vector<std::string> changed;
                table.update(change, &changed);
                if (i % 5 == 0)
                    table.erase(row.id);
                if (i % 50 == 0)
                    table.erase_where("status", "gone");
            }
        });
    }
    for (int r = 0; r < readers; ++r) {
        threads.emplace_back([&] {
            while (writing.load()) {
                for (const model &row : table.get_all())
                    (void)row.get_string("status");
                std::size_t visited = 0;
                table.for_each([&](const model &) { return ++visited < 50; });
                try {
                    (void)table.find("status", "done");
                } catch (const orv::model_not_found &) {
                }
                (void)table.contains(7);
                const generic_model copy(table);
                (void)copy.size();
            }
        });
    }
    for (int w = 0; w < writers; ++w)
        threads[w].join();
    writing.store(false);
    for (std::size_t t = writers; t < threads.size(); ++t)
        threads[t].join();

    std::set<int> unique;
    std::size_t total = 0;
    for (const auto &ids : ids_seen) {
        unique.insert(ids.begin(), ids.end());
        total += ids.size();
    }
    EXPECT_EQ(unique.size(), total);
    EXPECT_EQ(total, static_cast<std::size_t>(writers * rounds));
    EXPECT_EQ(table.size(), static_cast<std::size_t>(writers * (rounds - rounds / 5)));
    for (const model &row : table.get_all())
        EXPECT_EQ(row.get_string("status"), "done");
}

} // namespace

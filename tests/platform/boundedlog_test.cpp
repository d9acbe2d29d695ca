// The bounded log under the stand-in's and the simulator's logs: the older half goes beyond the
// capacity, counted, and a recycling log hands entries back with their storage.
#include <gtest/gtest.h>

#include <string>

#include "platform/boundedlog.h"

namespace {

TEST(BoundedLog, DropsTheOlderHalfBeyondItsCapacity) {
    platform::BoundedLog<int> log(8);
    for (int i = 0; i < 8; ++i) log.Append(i);
    EXPECT_EQ(log.Entries(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(log.Dropped(), 0u);
    log.Append(8);
    EXPECT_EQ(log.Entries(), (std::vector<int>{4, 5, 6, 7, 8}));
    EXPECT_EQ(log.Dropped(), 4u);
    for (int i = 9; i < 13; ++i) log.Append(i);
    log.Push(13);
    EXPECT_EQ(log.Entries(), (std::vector<int>{8, 9, 10, 11, 12, 13}));
    EXPECT_EQ(log.Dropped(), 8u);
    log.Clear();
    EXPECT_TRUE(log.Entries().empty());
    EXPECT_EQ(log.Dropped(), 8u);  // clearing drops nothing
}

TEST(BoundedLog, RecyclingHandsBackEntriesWithTheirStorage) {
    platform::BoundedLog<std::string, true> log(4);
    const std::string longText(200, 'x');
    for (int i = 0; i < 4; ++i) log.Append() = longText + std::to_string(i);
    const char* firstStorage = log.Entries()[0].data();
    log.Append() = "new";  // the older half goes to the spare entries
    EXPECT_EQ(log.Entries(), (std::vector<std::string>{longText + "2", longText + "3", "new"}));
    EXPECT_EQ(log.Dropped(), 2u);
    // A recycled entry comes as it was left: with its storage, for the caller to assign.
    std::string& reused = log.Append();
    EXPECT_GE(reused.capacity(), longText.size());
    reused = "again";
    log.Clear();
    std::string taken = log.Take();
    EXPECT_GE(taken.capacity(), longText.size());
    bool found = taken.data() == firstStorage;
    for (int i = 0; i < 4 && !found; ++i) found = log.Take().data() == firstStorage;
    EXPECT_TRUE(found) << "the first entry's storage came back";
    EXPECT_TRUE(platform::BoundedLog<std::string>(4).Take().empty());  // without recycling: a new one
}

}  // namespace

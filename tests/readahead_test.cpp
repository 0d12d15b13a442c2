// The plan ahead of the walk, driven by a real walk over small trees made here: it lists
// every folder once, ahead of the walk or just in time, names every regular file ahead in
// the walk's order, and keeps out of the output folders.
#include "readahead.h"

#include "tree_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using platform::Error;
using platform::Kind;

namespace {

// What the pipeline does with the plan, and no more: folders from the plan where it has
// them, a look for output folders where it has not, and the plan kept a few files ahead of
// every file that the walk visits.
class PlanOnly final : public WalkAhead {
 public:
  explicit PlanOnly(std::vector<platform::FileId> outputs, std::size_t listings = kListingsWide)
      : plan(std::move(outputs), kCopiesInFlight, listings) {}

  bool ListedAhead(const platform::Folder& parent, std::string_view name,
                   platform::Folder* folder, std::shared_ptr<Listing>* listing) override {
    return plan.Take(parent, name, folder, listing);
  }
  bool BeforeListing(const platform::Folder& folder) override {
    return plan.MayLookInto(folder);
  }
  void BeforeOpen() override {}
  bool Alone() const override { return false; }
  void Listed(const platform::Folder& parent, std::string_view name,
              const platform::Folder& folder, const std::shared_ptr<Listing>& listing,
              bool ahead) override {
    listedByWalk.emplace_back(name);
    plan.Listed(parent, name, folder, listing, ahead);
  }
  bool StopAhead() override { return false; }

  // Names files ahead until the plan has `depth` named and not yet visited, or waits.
  void KeepAhead(std::size_t visited, std::size_t depth) {
    platform::Folder folder;
    std::string name;
    while (named.size() < visited + depth && plan.Next(&folder, &name))
      named.push_back(name);
  }

  Plan plan;
  std::vector<std::string> listedByWalk;  // folders the walk had to list itself
  std::vector<std::string> named;         // files named ahead, in order
};

// Threads that list what the plan hands out, as the workers do, while the walk goes on. They
// end before the plan does.
class Listers {
 public:
  Listers(Plan& plan, int n) {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this, &plan] {
        while (!stop_.load())
          if (!plan.ListOne(stop_)) std::this_thread::yield();
      });
  }
  ~Listers() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

class PlanTest : public TreeTest {
 protected:
  // Walks the tree with the plan `depth` files ahead; returns the regular files visited.
  std::vector<std::string> Run(PlanOnly* ahead, std::size_t depth) {
    std::vector<std::string> files;
    const Error err = Walk(
        (base_ / "tree").string(),
        [&](const std::string&, const platform::Folder&, std::string_view name,
            const Kind* kind, const Error& e) -> Error {
          EXPECT_FALSE(e) << e.Text();
          if (kind && *kind == Kind::kRegular) {
            ahead->KeepAhead(files.size(), depth);
            files.emplace_back(name);
          }
          return {};
        },
        ahead);
    EXPECT_FALSE(err) << err.Text();
    return files;
  }

};

TEST_F(PlanTest, EveryFolderIsListedOnceAheadAndEveryFileNamedInWalkOrder) {
  // Folders of files, a folder of folders only, and things that are no files before a
  // folder: the walk passes those without asking for a sniff, and the plan keeps up.
  Make({"a/1", "a/2", "c/3", "d/e/f/4", "d/g/5", "h/6", "h/7", "i/j/8", "k"});
  fs::create_directories(base_ / "tree" / "d0");
  std::error_code ec;
  fs::create_directory_symlink(base_ / "tree" / "a", base_ / "tree" / "b", ec);
  fs::create_symlink(base_ / "tree" / "k", base_ / "tree" / "h0", ec);
  for (std::size_t depth : {1, 2, 100}) {
    PlanOnly ahead({});
    const std::vector<std::string> files = Run(&ahead, depth);
    EXPECT_EQ(files, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "k"}));
    // The root is the only folder that the walk lists itself.
    EXPECT_EQ(ahead.listedByWalk, std::vector<std::string>{(base_ / "tree").string()})
        << "depth " << depth;
    EXPECT_EQ(ahead.named, files) << "depth " << depth;
  }
}

TEST_F(PlanTest, AnOutputFolderIsListedByTheWalkAndNothingInItIsNamed) {
  Make({"a/1", "out/x", "out/sub/y", "z/2"});
  platform::FileId out;
  ASSERT_EQ(platform::FolderId((base_ / "tree" / "out").string(), &out), 0);
  PlanOnly ahead({out});
  const std::vector<std::string> files = Run(&ahead, 3);
  EXPECT_EQ(files, (std::vector<std::string>{"1", "y", "x", "2"}));  // "sub" < "x"
  EXPECT_EQ(ahead.listedByWalk,
            (std::vector<std::string>{(base_ / "tree").string(), "out"}));
  // The output folder's own files are examined at their turn; below it, and after it, the
  // plan goes on ahead.
  EXPECT_EQ(ahead.named, (std::vector<std::string>{"1", "y", "2"}));
}

TEST_F(PlanTest, FoldersListedOnOtherThreadsComeBackInTheWalksOrder) {
  // Wide and deep at once: more folders below one folder than the plan hands out at a time,
  // folders inside folders, and files before and after them; an output folder among them.
  std::vector<std::string> expected;
  const auto named = [](char letter, int i) {
    std::string name(1, letter);
    name += std::to_string(100 + i);
    return name;
  };
  for (int a = 0; a < 24; ++a) {
    const fs::path top = base_ / "tree" / named('a', a);
    for (int b = 0; b < (a % 5) * 7; ++b) {
      const fs::path sub = top / named('b', b);
      fs::create_directories(sub / "deeper");
      std::ofstream(sub / "deeper" / "f") << "x";
      std::ofstream(sub / "g") << "x";
      expected.insert(expected.end(), {"f", "g"});
    }
    fs::create_directories(top);
    std::ofstream(top / "z") << "x";
    expected.push_back("z");
  }
  fs::create_directories(base_ / "tree" / "out");
  platform::FileId out;
  ASSERT_EQ(platform::FolderId((base_ / "tree" / "out").string(), &out), 0);
  // As many folders handed out as under a low limit of descriptors, and as many as
  // under a high one, where workers go on to first folders.
  for (std::size_t listings : {kListings, kListingsWide})
    for (int listers : {0, 1, 4}) {
      for (int round = 0; round < 5; ++round) {
        PlanOnly ahead({out}, listings);
        Listers threads(ahead.plan, listers);
        const std::vector<std::string> files = Run(&ahead, 64);
        EXPECT_EQ(files, expected) << listers << " listers, " << listings;
        EXPECT_EQ(ahead.named, expected) << listers << " listers, " << listings;
        // What the walk lists itself is the root and the output folder, wherever the
        // folders before it were listed.
        EXPECT_EQ(ahead.listedByWalk,
                  (std::vector<std::string>{(base_ / "tree").string(), "out"}))
            << listers << " listers, " << listings;
      }
    }
}

TEST_F(PlanTest, FirstFoldersThatWorkersGoOnToListComeBackInTheWalksOrder) {
  // Chains of first folders, deeper than the plan holds ahead, a file before and after each
  // folder in them; a name longer than a string holds without the heap, which a worker
  // going on to it copies into the job; and, deep in one chain, an output folder after the
  // chain's next folder, which the plan waits in front of until the walk has listed it.
  const auto named = [](char letter, int i) {
    std::string name(1, letter);
    name += i < 0 ? std::string(40, 'l') : std::to_string(i);
    return name;
  };
  const auto below = [&](int level) { return level == 10 ? named('e', -1) : named('d', level); };
  std::vector<std::string> expected, ahead;
  const fs::path root = base_ / "tree";
  for (int chain = 0; chain < 3; ++chain) {
    fs::path at = root / named('c', chain);
    std::vector<std::string> after;
    for (int level = 0; level < 40; ++level) {
      fs::create_directories(at);
      expected.push_back(named('a', level));
      ahead.push_back(expected.back());
      std::ofstream(at / expected.back()) << "x";
      after.push_back(named('z', level));
      std::ofstream(at / after.back()) << "x";
      if (chain == 1 && level == 20) {
        fs::create_directories(at / "out");
        std::ofstream(at / "out" / "x") << "x";
        after.push_back("x");
      }
      at /= below(level);
    }
    for (auto it = after.rbegin(); it != after.rend(); ++it) {
      expected.push_back(*it);
      if (*it != "x") ahead.push_back(*it);  // the output folder's is examined at its turn
    }
  }
  platform::FileId out;
  fs::path outPath = root / "c1";
  for (int level = 0; level < 20; ++level) outPath /= below(level);
  ASSERT_EQ(platform::FolderId((outPath / "out").string(), &out), 0);
  for (std::size_t listings : {kListings, kListingsWide})
    for (int listers : {0, 1, 4}) {
      for (int round = 0; round < 5; ++round) {
        PlanOnly plan({out}, listings);
        Listers threads(plan.plan, listers);
        EXPECT_EQ(Run(&plan, 64), expected) << listers << " listers, " << listings;
        EXPECT_EQ(plan.named, ahead) << listers << " listers, " << listings;
        EXPECT_EQ(plan.listedByWalk, (std::vector<std::string>{root.string(), "out"}))
            << listers << " listers, " << listings;
      }
    }
}

}  // namespace

// The in-order commit, driven as the walk's thread drives it, with copies already made and
// names given by a fake Namer: what is printed, in which order the names are given, and
// where the commit holds. And the lanes of names on their own.
#include "commit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "path.h"
#include "readahead.h"

namespace {

using platform::Code;
using platform::Error;
using Effect = InOrderCommit::Effect;
using Hold = InOrderCommit::Hold;
using Outcome = NameLanes::Outcome;

#ifdef _WIN32
// windows.h stays out of the tests: ERROR_ACCESS_DENIED, ERROR_DISK_FULL,
// ERROR_DISK_QUOTA_EXCEEDED, ERROR_FILE_NOT_FOUND.
constexpr Code kRefused = 5;
constexpr Code kNoRoom = 112;
constexpr Code kNoQuota = 1295;
constexpr Code kNotFound = 2;
#else
constexpr Code kRefused = EISDIR;
constexpr Code kNoRoom = ENOSPC;
constexpr Code kNoQuota = EDQUOT;
constexpr Code kNotFound = ENOENT;
#endif

// The lines as the overlay of the output receives them. Redirected (as under ctest), lines
// gather in the output and come here only when it flushes, so what has been received shows
// what has reached the system; on a terminal each line comes at once, escaped, which
// leaves these ASCII lines as they are.
class Capture final : public Output::Overlay {
 public:
  Code WriteLines(std::string_view bytes) override {
    bytes_.append(bytes);
    return 0;
  }
  // Read by the thread that writes, or after a hand-over (a drain, a hold, a join).
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// One name given, or tried.
struct Given {
  std::string src, dst;
  std::int64_t written;  // what the copy had written when it was named
  bool lineOut;          // its line had reached the system
};

// Gives names by recording them, in the order given, and fails those of the scripted
// destinations with their codes ("link <dst>: <message>"). Nothing touches the disk.
class FakeNamer final : public Namer {
 public:
  FakeNamer(const Capture* capture, std::map<std::string, Code> fails)
      : capture_(capture), fails_(std::move(fails)) {}

  Error Name(CopyJob& job) override {
    const bool out =
        !capture_ ||
        capture_->bytes().find(job.src() + " ---> " + job.dst() + "\n") != std::string::npos;
    std::lock_guard<std::mutex> lock(mutex_);
    given_.push_back({job.src(), job.dst(), job.written(), out});
    const auto fail = fails_.find(job.dst());
    return fail == fails_.end() ? Error() : Error::System("link", job.dst(), fail->second);
  }

  std::vector<Given> given() {
    std::lock_guard<std::mutex> lock(mutex_);
    return given_;
  }

 private:
  const Capture* const capture_;
  const std::map<std::string, Code> fails_;
  std::mutex mutex_;
  std::vector<Given> given_;
};

std::string Folder(const std::string& dst) {
  return std::string(path::FolderOf(dst, platform::kPaths));
}

std::vector<std::string> Sources(const std::vector<Given>& given) {
  std::vector<std::string> srcs;
  for (const Given& g : given) srcs.push_back(g.src);
  return srcs;
}

// The names given into each destination folder, in the order given there.
std::map<std::string, std::vector<std::string>> ByFolder(const std::vector<Given>& given) {
  std::map<std::string, std::vector<std::string>> lanes;
  for (const Given& g : given) lanes[Folder(g.dst)].push_back(g.src);
  return lanes;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string bytes;
  for (const std::string& line : lines) bytes.append(line).append("\n");
  return bytes;
}

// A copy's line, as the walk announces it.
std::string Out(const std::string& src, const std::string& dst) { return src + " ---> " + dst; }

// A failure's line.
std::string Told(const char* op, const std::string& path, Code code) {
  return Error::System(op, path, code).Text();
}

// One effect that the walk adds: a plain line (a failure of the walk's own), a copy that a
// worker has made (or failed to make, with `made`), or a mark.
struct Step {
  enum Kind { kLine, kCopy, kName, kEnd } kind;
  std::string a;    // the line, or the copy's source
  std::string dst;  // the copy's destination
  Code made = 0;    // the copy's failure on its worker, as a read of its source
};
Step Line(std::string text) { return {Step::kLine, std::move(text), {}}; }
Step Copy(std::string src, std::string dst, Code made = 0) {
  return {Step::kCopy, std::move(src), std::move(dst), made};
}
const Step kNameHere{Step::kName, {}, {}};
const Step kEndHere{Step::kEnd, {}, {}};

constexpr std::int64_t kWritten = 10;  // bytes each copy made here wrote

Effect Made(const Step& s) {
  switch (s.kind) {
    case Step::kLine:
      return Effect{s.a, nullptr, true};
    case Step::kName:
      return Effect{{}, nullptr, false, false, InOrderCommit::kName};
    case Step::kEnd:
      return Effect{{}, nullptr, false, false, InOrderCommit::kEnd};
    case Step::kCopy:
      break;
  }
  Effect effect{Out(s.a, s.dst), std::make_unique<CopyJob>(s.a, s.dst, platform::File(), true)};
  CopyJob& job = *effect.copy;
  job.Wrote({s.made ? 0 : kWritten, s.made ? Error::System("read", s.a, s.made) : Error()});
  job.state().store(kDone);  // made: the commit takes it at once
  return effect;
}

// An effect left to the walk's thread, as the table spells it: its line, whether that is
// out, whether its copy is named; or a mark.
std::string Described(const Effect& e) {
  if (e.mark == InOrderCommit::kEnd) return "<end>";
  if (e.mark == InOrderCommit::kName) return "<name>";
  std::string s = e.line;
  if (e.announced) s += " [out]";
  if (e.copy && e.copy->committed()) s += " [named]";
  return s;
}

// Everything one run of the commit needs, in the order it must be made and let go of. The
// copies that the table adds are made already, so none is left queued for a worker; those
// queued again after a redo are made by the rig's worker (Work), which pumps as Pipeline's
// workers do.
struct Rig {
  explicit Rig(std::map<std::string, Code> fails)
      : namer(&capture, std::move(fails)),
        copies(false, 4, 64),
        commit(out, &progress, copies, kCopiesInFlight, namer) {
    out.SetOverlay(&capture);
  }
  ~Rig() {
    End();
    copies.Clear();
  }

  // From here each effect is committed as it is added, as the walk's thread pumps.
  void Start() {
    started = true;
    commit.Pump();
  }
  void Work() {
    worker = std::thread([this] {
      while (!quit.load()) {
        bool more = false;
        if (CopyJob* job = copies.ready() ? copies.Take(&more) : nullptr) {
          copies.Make(job);
          commit.Pump();
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  // As the walk's thread adds an effect (Pipeline::Enqueue), with nothing to settle.
  void Add(Effect effect) {
    commit.AwaitRoom(effect.copy.get());
    commit.Add(effect, 0, workers);
    copies.Clear();  // made already
    if (started) commit.Pump();
  }
  void End() {
    quit.store(true);
    if (worker.joinable()) worker.join();
  }

  Capture capture;
  Output out;
  FakeNamer namer;
  CopyQueue copies;
  Progress progress;
  InOrderCommit commit;
  bool started = false;
  std::atomic<bool> quit{false};
  Wakeup workers;
  std::thread worker;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::map<std::string, Code> fails;  // names that fail, by destination
  std::vector<std::string> want;      // every line printed, in order
  std::vector<std::string> names;     // the sources named (or tried), in the order given
  Hold hold = InOrderCommit::kGoing;
  std::vector<std::string> atName;  // what is printed when the first kName is drained
  std::vector<std::string> left;    // kAlone: what TakeAll leaves to the walk's thread
};

// Added before the commit starts, a group's names are given at its mark in one go, so the
// order of names across the lanes is known; added one at a time while it runs, with a
// pause after each, a worker with nothing to do names what is out before the next comes
// (NameIdle), and only the order within a folder is. Either way the output is the same.
enum class Pace { kAtOnce, kTrickled };

void RunCase(const Case& c, Pace pace) {
  SCOPED_TRACE(std::string(c.name) + (pace == Pace::kAtOnce ? ", added at once" : ", trickled"));
  Rig rig(c.fails);
  if (pace == Pace::kTrickled) rig.Start();
  std::vector<std::string> copied;  // the sources of the copies added so far
  bool checkedAtName = false;
  for (const Step& s : c.steps) {
    if (s.kind == Step::kCopy) copied.push_back(s.a);
    rig.Add(Made(s));
    if (s.kind == Step::kName && !checkedAtName) {
      // As Pipeline::Drain: every copy before the mark has a name, and the failures of
      // its group wait for the group's end.
      checkedAtName = true;
      if (!rig.started) rig.Start();
      rig.commit.AwaitDrained();
      EXPECT_EQ(rig.commit.held(), InOrderCommit::kGoing);
      EXPECT_EQ(rig.capture.bytes(), Joined(c.atName)) << "at the name mark";
      std::vector<std::string> named = Sources(rig.namer.given()), want = copied;
      std::sort(named.begin(), named.end());
      std::sort(want.begin(), want.end());
      EXPECT_EQ(named, want) << "at the name mark";
    }
    if (pace == Pace::kTrickled) {
      EXPECT_EQ(rig.commit.held(), InOrderCommit::kGoing);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      rig.commit.NameIdle();  // as a worker does when the walk adds nothing for a while
    }
  }
  EXPECT_TRUE(checkedAtName || c.atName.empty()) << "the case has no name mark";
  if (!rig.started) rig.Start();
  rig.commit.AwaitDrained();
  EXPECT_EQ(rig.commit.held(), c.hold);
  rig.End();
  if (c.hold == InOrderCommit::kAlone) {
    std::deque<Effect> left;
    rig.commit.TakeAll(&left);
    std::vector<std::string> got;
    for (const Effect& e : left) got.push_back(Described(e));
    EXPECT_EQ(got, c.left) << "left to the walk's thread";
    // Going alone, the walk makes what is left, then comes to the group's end, where the
    // failures held from before the hold are told.
    rig.commit.EndGroup();
  }
  rig.out.Flush();
  EXPECT_EQ(rig.capture.bytes(), Joined(c.want));

  const std::vector<Given> given = rig.namer.given();
  if (pace == Pace::kAtOnce) {
    EXPECT_EQ(Sources(given), c.names);
  } else {
    // Each name once, and walk order within each folder.
    std::vector<Given> want;
    for (const std::string& src : c.names)
      for (const Step& s : c.steps)
        if (s.kind == Step::kCopy && s.a == src) want.push_back({s.a, s.dst, 0, true});
    EXPECT_EQ(ByFolder(given), ByFolder(want));
  }
  std::uint64_t named = 0;
  for (const Given& g : given) {
    EXPECT_TRUE(g.lineOut) << g.src << " was named before its line reached the system";
    EXPECT_EQ(g.written, kWritten) << g.src << " was named, though its copy failed";
    const bool failed = c.fails.count(g.dst) != 0;
    named += failed ? 0 : 1;
  }
  // The summary's counts: each copy named once, each failure line once.
  std::uint64_t failures = 0;
  for (const std::string& line : c.want) failures += line.find(" ---> ") == std::string::npos;
  EXPECT_EQ(rig.progress.copied.load(), named);
  EXPECT_EQ(rig.progress.bytes.load(), named * kWritten);
  EXPECT_EQ(rig.progress.failed.load(), failures);
  // Whether the run failed: a copy's failure was told or is held to be told.
  bool copyFailed = false;
  for (const std::string& line : c.want) copyFailed = copyFailed || line.rfind("link ", 0) == 0;
  EXPECT_EQ(rig.commit.failed(), copyFailed);
}

TEST(InOrderCommit, LinesNamesFailuresAndHoldsInTheWalksOrder) {
  const std::string walkFailure = Told("list", "tree/locked", kRefused);
  const Case cases[] = {
      {"a group whose copies all take their names",
       {Copy("tree/a.jpg", "img/a.jpg"), Copy("tree/b.vcf", "vcard/b.vcf"),
        Copy("tree/c.jpg", "img/c.jpg"), kEndHere},
       {},
       {Out("tree/a.jpg", "img/a.jpg"), Out("tree/b.vcf", "vcard/b.vcf"),
        Out("tree/c.jpg", "img/c.jpg")},
       {"tree/a.jpg", "tree/c.jpg", "tree/b.vcf"}, InOrderCommit::kGoing, {}, {}},
      {"a failed name is told after its group's last line, before the next group's first",
       {Copy("tree/a.jpg", "img/a.jpg"), Copy("tree/b.jpg", "img/b.jpg"), Line(walkFailure),
        kEndHere, Copy("tree/c.vcf", "vcard/c.vcf"), kEndHere},
       {{"img/a.jpg", kRefused}},
       {Out("tree/a.jpg", "img/a.jpg"), Out("tree/b.jpg", "img/b.jpg"), walkFailure,
        Told("link", "img/a.jpg", kRefused), Out("tree/c.vcf", "vcard/c.vcf")},
       {"tree/a.jpg", "tree/b.jpg", "tree/c.vcf"}, InOrderCommit::kGoing, {}, {}},
      {"two failures of a group are told in the walk's order, whatever order their lanes took",
       {Copy("tree/a.jpg", "img/a.jpg"), Copy("tree/b.vcf", "vcard/b.vcf"),
        Copy("tree/c.jpg", "img/c.jpg"), kEndHere},
       {{"vcard/b.vcf", kRefused}, {"img/c.jpg", kRefused}},
       {Out("tree/a.jpg", "img/a.jpg"), Out("tree/b.vcf", "vcard/b.vcf"),
        Out("tree/c.jpg", "img/c.jpg"), Told("link", "vcard/b.vcf", kRefused),
        Told("link", "img/c.jpg", kRefused)},
       {"tree/a.jpg", "tree/c.jpg", "tree/b.vcf"}, InOrderCommit::kGoing, {}, {}},
      {"one destination twice in a group: the later source is named last",
       {Copy("tree/x/a.jpg", "img/a.jpg"), Copy("tree/b.vcf", "vcard/b.vcf"),
        Copy("tree/y/a.jpg", "img/a.jpg"), kEndHere},
       {},
       {Out("tree/x/a.jpg", "img/a.jpg"), Out("tree/b.vcf", "vcard/b.vcf"),
        Out("tree/y/a.jpg", "img/a.jpg")},
       {"tree/x/a.jpg", "tree/y/a.jpg", "tree/b.vcf"}, InOrderCommit::kGoing, {}, {}},
      {"copies in five folders, lines between them: every name given once",
       {Copy("tree/1", "img/1.jpg"), Copy("tree/2", "vcard/2.vcf"), Line(walkFailure),
        Copy("tree/3", "mp4/3.mp4"), Copy("tree/4", "db/4.db"), Copy("tree/5", "img/sub/5.jpg"),
        Copy("tree/6", "db/6.db"), Copy("tree/7", "img/7.jpg"), kEndHere,
        Copy("tree/8", "img/sub/8.jpg"), kEndHere},
       {{"mp4/3.mp4", kRefused}},
       {Out("tree/1", "img/1.jpg"), Out("tree/2", "vcard/2.vcf"), walkFailure,
        Out("tree/3", "mp4/3.mp4"), Out("tree/4", "db/4.db"), Out("tree/5", "img/sub/5.jpg"),
        Out("tree/6", "db/6.db"), Out("tree/7", "img/7.jpg"), Told("link", "mp4/3.mp4", kRefused),
        Out("tree/8", "img/sub/8.jpg")},
       // The fifth folder shares the fourth's lane.
       {"tree/1", "tree/7", "tree/2", "tree/3", "tree/4", "tree/5", "tree/6", "tree/8"}, InOrderCommit::kGoing, {}, {}},
      {"a name mark names the copies before it, and their failures wait for the group's end",
       {Copy("tree/a.jpg", "img/a.jpg"), Copy("tree/b.vcf", "vcard/b.vcf"), kNameHere,
        Copy("tree/c.jpg", "img/c.jpg"), Line(walkFailure), kEndHere,
        Copy("tree/d.jpg", "img/d.jpg"), kEndHere},
       {{"img/a.jpg", kRefused}},
       {Out("tree/a.jpg", "img/a.jpg"), Out("tree/b.vcf", "vcard/b.vcf"),
        Out("tree/c.jpg", "img/c.jpg"), walkFailure, Told("link", "img/a.jpg", kRefused),
        Out("tree/d.jpg", "img/d.jpg")},
       {"tree/a.jpg", "tree/b.vcf", "tree/c.jpg", "tree/d.jpg"},
       InOrderCommit::kGoing,
       {Out("tree/a.jpg", "img/a.jpg"), Out("tree/b.vcf", "vcard/b.vcf")},
       {}},
      {"a name that runs out of space: the copies before it are named, it and later ones "
       "without a name are left",
       {Copy("tree/a.jpg", "img/a.jpg"), Copy("tree/b.vcf", "vcard/b.vcf"), kEndHere,
        Copy("tree/p.jpg", "img/p.jpg"), Copy("tree/q.vcf", "vcard/q.vcf"),
        Copy("tree/r.vcf", "vcard/r.vcf"), Copy("tree/s.jpg", "img/s.jpg"),
        Copy("tree/t.vcf", "vcard/t.vcf"), Line(walkFailure), kEndHere},
       {{"vcard/b.vcf", kRefused}, {"img/p.jpg", kRefused}, {"vcard/r.vcf", kNoRoom}},
       {Out("tree/a.jpg", "img/a.jpg"), Out("tree/b.vcf", "vcard/b.vcf"),
        Told("link", "vcard/b.vcf", kRefused), Out("tree/p.jpg", "img/p.jpg"),
        Out("tree/q.vcf", "vcard/q.vcf"), Out("tree/r.vcf", "vcard/r.vcf"),
        Out("tree/s.jpg", "img/s.jpg"), Out("tree/t.vcf", "vcard/t.vcf"), walkFailure,
        // Told at the group's end, which the walk's thread comes to alone.
        Told("link", "img/p.jpg", kRefused)},
       // img's lane first: p fails and s is named; then vcard's: q, and r runs out.
       {"tree/a.jpg", "tree/b.vcf", "tree/p.jpg", "tree/s.jpg", "tree/q.vcf", "tree/r.vcf"},
       InOrderCommit::kAlone,
       {},
       {Out("tree/r.vcf", "vcard/r.vcf") + " [out]",
        Out("tree/s.jpg", "img/s.jpg") + " [out] [named]", Out("tree/t.vcf", "vcard/t.vcf") + " [out]",
        walkFailure + " [out]", "<end>"}},
      {"a copy that ran out of memory on its worker: the copies before it are named, and "
       "no line after it goes out",
       {Copy("tree/a.jpg", "img/a.jpg"), Copy("tree/b.vcf", "vcard/b.vcf", platform::kNoMemory),
        Copy("tree/c.jpg", "img/c.jpg"), Line(walkFailure), kEndHere},
       {},
       {Out("tree/a.jpg", "img/a.jpg"), Out("tree/b.vcf", "vcard/b.vcf")},
       {"tree/a.jpg"},
       InOrderCommit::kAlone,
       {},
       {Out("tree/b.vcf", "vcard/b.vcf") + " [out]", Out("tree/c.jpg", "img/c.jpg"), walkFailure,
        "<end>"}},
      {"a copy that failed on its worker is held for a redo, after the copies before it",
       {Copy("tree/a.jpg", "img/a.jpg"), Copy("tree/b.jpg", "img/b.jpg", kRefused),
        Copy("tree/c.jpg", "img/c.jpg"), kEndHere},
       {},
       {Out("tree/a.jpg", "img/a.jpg"), Out("tree/b.jpg", "img/b.jpg")},
       {"tree/a.jpg"},
       InOrderCommit::kRedo, {}, {}},
  };
  for (const Case& c : cases) {
    RunCase(c, Pace::kAtOnce);
    // Trickled, the commit may name any copy as soon as its line is out, so where it
    // holds is a matter of timing.
    if (c.hold == InOrderCommit::kGoing) RunCase(c, Pace::kTrickled);
  }
}

// A copy that failed on its worker is made again alone, with real files: its failure, if it
// fails again, is told at its group's end, and the copies after it are made again.
class RedoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    base_ = std::filesystem::temp_directory_path() / ("sigsort-commit-" + std::to_string(random()));
    for (const char* folder : {"tree", "img", "vcard"})
      ASSERT_TRUE(std::filesystem::create_directories(base_ / folder));
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  std::string Path(const std::string& rel) const { return (base_ / rel).string(); }

  std::filesystem::path base_;
};

TEST_F(RedoTest, TheRedoneCopyAndThoseAfterItAreMadeAgainAndNamedInOrder) {
  for (const bool sourceStands : {true, false}) {
    SCOPED_TRACE(sourceStands ? "the redo makes it" : "the redo fails too");
    std::filesystem::remove_all(base_ / "tree");
    std::filesystem::create_directories(base_ / "tree");
    std::ofstream(base_ / "tree" / "a.jpg", std::ios::binary) << "aaa";
    if (sourceStands) std::ofstream(base_ / "tree" / "b.jpg", std::ios::binary) << "bbbb";
    std::ofstream(base_ / "tree" / "c.vcf", std::ios::binary) << "ccccc";
    platform::Folder tree;
    ASSERT_EQ(platform::OpenFolder(platform::SystemPath(Path("tree")), &tree), 0);

    const std::string a = Path("tree/a.jpg"), b = Path("tree/b.jpg"), c = Path("tree/c.vcf");
    const std::string da = Path("img/a.jpg"), db = Path("img/b.jpg"), dc = Path("vcard/c.vcf");
    Rig rig({});
    const struct {
      std::string src, dst, entry;
      Code made;
    } copies[] = {{a, da, "a.jpg", 0}, {b, db, "b.jpg", kRefused}, {c, dc, "c.vcf", 0}};
    for (const auto& copy : copies) {
      Effect effect = Made(Copy(copy.src, copy.dst, copy.made));
      effect.copy->From(tree, copy.entry, true);
      rig.Add(std::move(effect));
    }
    rig.Add(Made(kEndHere));
    rig.Start();
    rig.commit.AwaitDrained();
    ASSERT_EQ(rig.commit.held(), InOrderCommit::kRedo);
    EXPECT_EQ(rig.capture.bytes(), Joined({Out(a, da), Out(b, db)}));
    EXPECT_EQ(Sources(rig.namer.given()), std::vector<std::string>{a});

    // As Pipeline::Settle, with no workers to pause; then one makes the later copies again.
    EXPECT_EQ(rig.commit.Redo(), InOrderCommit::Redone::kCommitted);
    rig.Work();
    rig.commit.GoOn();
    rig.commit.AwaitDrained();
    EXPECT_EQ(rig.commit.held(), InOrderCommit::kGoing);
    rig.End();
    rig.out.Flush();

    std::vector<std::string> want = {Out(a, da), Out(b, db), Out(c, dc)};
    if (!sourceStands) want.push_back(Told("open", b, kNotFound));
    EXPECT_EQ(rig.capture.bytes(), Joined(want));
    const std::vector<Given> given = rig.namer.given();
    std::vector<std::string> named = sourceStands ? std::vector<std::string>{a, b, c}
                                                  : std::vector<std::string>{a, c};
    EXPECT_EQ(Sources(given), named);
    for (const Given& g : given) {
      EXPECT_TRUE(g.lineOut) << g.src;
      // a was made before (kWritten); b and c were made here, from their sources.
      EXPECT_EQ(g.written, g.src == a ? kWritten : g.src == b ? 4 : 5) << g.src;
    }
    EXPECT_EQ(rig.progress.failed.load(), sourceStands ? 0u : 1u);
    EXPECT_EQ(rig.progress.copied.load(), named.size());
  }
}

// Gives each name by recording the copy's place in its group; fails the scripted
// destinations. Names may come from several threads at once. Where a helper is expected,
// the first name on the thread in the commit waits until a helper has given one, so that a
// lane does change hands in every group of more than one folder.
class LaneNamer final : public Namer {
 public:
  Error Name(CopyJob& job) override {
    std::unique_lock<std::mutex> lock(mutex_);
    tried_.push_back(std::stoul(job.src()));
    if (std::this_thread::get_id() != naming_) {
      helped_ = true;
      helpedBell_.notify_all();
    } else if (awaitHelp_ && !helped_) {
      helpedBell_.wait_for(lock, std::chrono::seconds(30), [this] { return helped_; });
    }
    const auto fail = fails_->find(job.dst());
    return fail == fails_->end() ? Error() : Error::System("link", job.dst(), fail->second);
  }
  // A group to name on this thread, with its failures, and whether a helper must come.
  void Script(const std::map<std::string, Code>* fails, bool awaitHelp) {
    std::lock_guard<std::mutex> lock(mutex_);
    fails_ = fails;
    tried_.clear();
    naming_ = std::this_thread::get_id();
    awaitHelp_ = awaitHelp;
    helped_ = false;
  }
  std::vector<std::size_t> tried() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tried_;
  }
  bool helped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return helped_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable helpedBell_;
  const std::map<std::string, Code>* fails_ = nullptr;
  std::vector<std::size_t> tried_;
  std::thread::id naming_;
  bool awaitHelp_ = false;
  bool helped_ = false;  // a name was given on another thread
};

// The lanes alone. One object names every case in turn, as the commit keeps one for the
// run, so what one group leaves (a lane that ran out) must not reach the next. First the
// thread in the commit names every lane itself, one after another in the order of their
// folders' first copies; then a worker helps all along, and only the order within a folder
// is known.
TEST(NameLanes, ALaneForEachFolderWalkOrderWithinAndARunOutStopsWhatHasNotBegun) {
  const struct {
    const char* name;
    std::vector<std::string> dsts;      // in the walk's order
    std::map<std::string, Code> fails;  // by destination
    std::vector<Outcome> want;          // for each of dsts
    std::vector<std::size_t> tried;     // indexes into dsts, in the order tried alone
  } cases[] = {
      {"every name in its folder's lane, walk order within it",
       {"img/1.jpg", "vcard/2.vcf", "img/3.jpg", "vcard/4.vcf", "img/5.jpg"},
       {},
       {Outcome::kNamed, Outcome::kNamed, Outcome::kNamed, Outcome::kNamed, Outcome::kNamed},
       {0, 2, 4, 1, 3}},
      {"one folder: one lane, which the thread in the commit names itself",
       {"img/1.jpg", "img/2.jpg", "img/3.jpg"},
       {},
       {Outcome::kNamed, Outcome::kNamed, Outcome::kNamed},
       {0, 1, 2}},
      {"a failed name is no run-out: the names after it are given",
       {"img/1.jpg", "img/2.jpg", "vcard/3.vcf"},
       {{"img/1.jpg", kRefused}},
       {Outcome::kFailed, Outcome::kNamed, Outcome::kNamed},
       {0, 1, 2}},
      {"the same destination twice, another folder between: the later source is named last",
       {"img/a.jpg", "vcard/b.vcf", "img/a.jpg", "img/c.jpg"},
       {},
       {Outcome::kNamed, Outcome::kNamed, Outcome::kNamed, Outcome::kNamed},
       {0, 2, 3, 1}},
      {"a fifth folder shares the fourth's lane, in the walk's order",
       {"a/1", "b/1", "e/1", "c/1", "d/1", "e/2", "d/2"},
       {},
       {Outcome::kNamed, Outcome::kNamed, Outcome::kNamed, Outcome::kNamed, Outcome::kNamed,
        Outcome::kNamed, Outcome::kNamed},
       {0, 1, 2, 5, 3, 4, 6}},
      {"a run-out in the fifth folder stops the fourth's later names, which share its lane",
       {"a/1", "b/1", "c/1", "d/1", "e/1", "d/2", "e/2"},
       {{"e/1", kNoRoom}},
       {Outcome::kNamed, Outcome::kNamed, Outcome::kNamed, Outcome::kNamed, Outcome::kRanOut,
        Outcome::kUntried, Outcome::kUntried},
       {0, 1, 2, 3, 4}},
      {"a lane that runs out leaves its later names untried; a lane done before it stands",
       {"img/1.jpg", "vcard/2.vcf", "img/3.jpg", "vcard/4.vcf"},
       {{"vcard/2.vcf", kNoQuota}},
       {Outcome::kNamed, Outcome::kRanOut, Outcome::kNamed, Outcome::kUntried},
       {0, 2, 1}},
      {"a run-out in the first lane leaves the lanes not yet begun untried",
       {"img/1.jpg", "vcard/2.vcf", "img/3.jpg", "mp4/4.mp4"},
       {{"img/1.jpg", platform::kNoMemory}},
       {Outcome::kRanOut, Outcome::kUntried, Outcome::kUntried, Outcome::kUntried},
       {0}},
      {"after a run-out, the next group is named whole",
       {"img/1.jpg", "vcard/2.vcf"},
       {},
       {Outcome::kNamed, Outcome::kNamed},
       {0, 1}},
  };
  LaneNamer namer;
  NameLanes lanes(namer);
  for (const bool helped : {false, true}) {
    std::atomic<bool> done{false};
    std::thread helper;
    if (helped) {
      helper = std::thread([&] {
        while (!done.load())
          if (!lanes.Help()) std::this_thread::yield();
      });
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (helped ? ", helped" : ", alone"));
      bool ranOut = false;
      for (Outcome o : c.want) ranOut = ranOut || o == Outcome::kRanOut;
      // Helped, which names a run-out leaves untried depends on which lane went first.
      if (helped && ranOut) continue;
      std::set<std::string> folders;
      for (const std::string& dst : c.dsts) folders.insert(Folder(dst));
      namer.Script(&c.fails, helped && folders.size() > 1);
      std::deque<CopyJob> jobs;
      std::vector<CopyJob*> group;
      for (std::size_t i = 0; i < c.dsts.size(); ++i) {
        jobs.emplace_back(std::to_string(i), c.dsts[i], platform::File(), true);
        group.push_back(&jobs[i]);
      }
      lanes.Name(group.data(), group.size(), nullptr);
      const std::vector<std::size_t> tried = namer.tried();
      if (!helped) {
        EXPECT_EQ(tried, c.tried);
      } else {
        const auto byFolder = [&](const std::vector<std::size_t>& order) {
          std::map<std::string, std::vector<std::size_t>> lanesSeen;
          for (std::size_t i : order) lanesSeen[Folder(c.dsts[i])].push_back(i);
          return lanesSeen;
        };
        EXPECT_EQ(byFolder(tried), byFolder(c.tried));
        EXPECT_EQ(namer.helped(), folders.size() > 1) << "no lane changed hands";
      }
      for (std::size_t i = 0; i < c.dsts.size(); ++i) {
        EXPECT_EQ(lanes.outcome(i), c.want[i]) << c.dsts[i];
        if (c.want[i] == Outcome::kFailed) {
          EXPECT_EQ(jobs[i].err().Text(), Told("link", c.dsts[i], c.fails.at(c.dsts[i])));
        }
      }
    }
    done.store(true);
    if (helper.joinable()) helper.join();
  }
}

}  // namespace

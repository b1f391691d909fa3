// Package scan: the tree's JSON and text forms, pruning, and the walk on a small tree.
#include "common/scan/scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "common/context.h"
#include "common/json/json.h"
#include "tests/unit/testutil.h"

namespace dirod::scan {
namespace {

using common::Time;
using testutil::TempDir;

// The leading bytes of a JPEG, with a counter after them so that every file hashes apart.
std::string jpeg(int n) {
  // The explicit length of 11 keeps the zero bytes; without it the string would stop after the
  // fourth byte.
  return std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11) + std::to_string(n);
}

// Sets only what the arguments give. Parent, the hash and the earliest and latest times are left
// for the caller to fill in where a test needs them.
std::unique_ptr<File> node(std::string name, int64_t flag, Time t) {
  auto f = std::make_unique<File>();
  f->Name = std::move(name);
  f->Flag = flag;
  f->CreateTime = t;
  return f;
}

TEST(FileTest, JsonOfFileAndFolderNodes) {
  const Time t = Time::Date(2021, 3, 4, 5, 6, 7, 0, common::Location::UTC());
  auto dir = node("/m/a<b", kFlagDir | kFlagMediaFiles, t);
  dir->EarliestTime = t;
  dir->LatestTime = t;
  auto f = node("x.jpg", kFlagMediaFiles | kFlagExifTag, t);
  f->SHA1 = std::string(40, 'a');
  dir->Children.push_back(std::move(f));
  auto text = json::Marshal(*dir);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text,
            "{\"Name\":\"/m/a\\u003cb\",\"Flag\":3,\"Children\":[{\"Name\":\"x.jpg\",\"Flag\":6,"
            "\"SHA1\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\"CreateTime\":\"2021-03-04T05:"
            "06:07Z\"}],\"CreateTime\":\"2021-03-04T05:06:07Z\",\"EarliestTime\":\"2021-03-04T05:"
            "06:07Z\",\"LatestTime\":\"2021-03-04T05:06:07Z\"}");
  EXPECT_EQ(json::Indent("{\"a\":[],\"b\":[1,{}],\"c\":\"x,y\"}", "", " "),
            "{\n \"a\": [],\n \"b\": [\n  1,\n  {}\n ],\n \"c\": \"x,y\"\n}");
  // Brackets, commas, colons and escaped quotes inside strings are text.
  EXPECT_EQ(json::Indent("[\"a\\\"[,:]\",{\"k\":{\"l\":null}}]", ">", "\t"),
            "[\n>\t\"a\\\"[,:]\",\n>\t{\n>\t\t\"k\": {\n>\t\t\t\"l\": null\n>\t\t}\n>\t}\n>]");

  // Read back: keys without regard to case, trailing data ignored, Err only as null.
  auto back = ParseTree(
      "{\"name\":\"r\",\"FLAG\":1,\"Err\":null,\"Children\":[{\"Name\":\"/a/"
      "./b\"}]} trailing",
      json::kMaxDepth);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ((*back)->Name, "r");
  EXPECT_EQ((*back)->Flag, 1);
  EXPECT_EQ((*back)->Children.at(0)->Path(), "/a/./b");  // no parent: the name as written
  auto bad = ParseTree("{\"Err\":\"boom\"}", json::kMaxDepth);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "json: cannot unmarshal string into Go struct field File.Err of type error");
  // None of the 600 brackets is closed, so the parser has to come back with an error and not a
  // tree.
  std::string deep(600, '[');
  EXPECT_FALSE(ParseTree("{\"Children\":" + deep, json::kMaxDepth));
}

// Update carries times upwards and drops folders that keep nothing. The root starts with t2 at
// both ends; t1 comes up from x.jpg through A, and t3 from b.jpg directly, so the root ends with
// t1 and t3.
TEST(FileTest, UpdatePrintSortAndFlags) {
  const Time t1 = Time::Date(2020, 1, 1, 0, 0, 0, 0, common::Location::UTC());
  const Time t2 = Time::Date(2021, 1, 1, 0, 0, 0, 0, common::Location::UTC());
  const Time t3 = Time::Date(2022, 1, 1, 0, 0, 0, 0, common::Location::UTC());
  auto root = node("R", kFlagDir, t2);
  root->EarliestTime = t2;
  root->LatestTime = t2;
  auto a = node("A", kFlagDir, t2);
  a->EarliestTime = t2;
  a->LatestTime = t2;
  a->Children.push_back(node("x.jpg", kFlagMediaFiles, t1));
  root->Children.push_back(node("b.jpg", kFlagMediaFiles, t3));
  root->Children.push_back(std::move(a));
  root->Children.push_back(node("Holiday", kFlagDir, t2));      // nothing kept: removed
  root->Children.push_back(node("Holiday.mov", kFlagDir, t2));  // media name: stays
  // Children own their nodes, while Parent is only a back pointer and is linked by hand here, once
  // the tree is complete. Index 1 is still A, because sorting comes later.
  for (auto& c : root->Children) c->Parent = root.get();
  root->Children[1]->Children[0]->Parent = root->Children[1].get();
  EXPECT_TRUE(root->Update().keep);
  SortTreeByName(*root);
  // Names sort by byte value, so upper case comes before lower case and "b.jpg" is last.
  EXPECT_EQ(root->ChildrenName(), (std::vector<std::string>{"A", "Holiday.mov", "b.jpg"}));
  EXPECT_EQ(*root->EarliestTime, t1);
  EXPECT_EQ(*root->LatestTime, t3);
  std::string text;
  // The text arrives in pieces through the callback, which reports success with an empty Error.
  ASSERT_TRUE(root->PrintTree([&](std::string_view s) {
                    text += s;
                    return common::Error();
                  })
                  .IsNone());
  EXPECT_EQ(text, "R\n|-- A\n|   `-- x.jpg\n|-- Holiday.mov\n`-- b.jpg\n");
  // The path begins with the root's own name; the "." segment and the trailing slash are ignored.
  const File* x = root->GetChildren("R/A/./x.jpg/", true, nullptr);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->Path(), "R/A/x.jpg");
  std::unique_ptr<File> summary;
  const File* s = root->GetChildren("R/A", false, &summary);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Children.at(0)->Name, "x.jpg");
  EXPECT_FALSE(s->Children.at(0)->SHA1.has_value());

  File f;
  f.Flag = kFlagMediaFiles | kFlagLinked | kFlagMoved;
  EXPECT_EQ(f.IsImported(), std::optional<bool>(true));
  // Takes away the moved flag alone; the linked flag stays, and that is enough for IsImported to
  // turn from true to false.
  f.SetImported(false);
  EXPECT_EQ(f.Flag, kFlagMediaFiles | kFlagLinked);
  EXPECT_EQ(f.IsImported(), std::optional<bool>(false));
}

// A tree of folders and files, scanned with `parallel` walkers; the result's JSON without times.
struct Walked {
  std::string json;
  Stats stats;
  std::vector<std::string> received;
};

Walked walk(const std::string& root, int parallel, const std::vector<std::string>& ignore) {
  Runner r;
  r.ParallelCount = parallel;
  Config cfg;
  cfg.RootFolderName = root;
  cfg.NoExifAnalysis = true;
  cfg.IgnoreFolders = ignore;
  FileQueue q;
  Walked out;
  // Files are taken off the queue on a second thread while Start runs. Closing the queue after
  // Start ends the receiving loop, and the join must come before the list is sorted, as until then
  // the other thread may still append to it.
  std::thread receiver([&] {
    std::shared_ptr<File> f;
    while (q.Recv(&f) == FileQueue::Got::kValue) out.received.push_back(f->Path());
  });
  auto tree = r.Start(common::Context::Background(), cfg, &q);
  q.Close();
  receiver.join();
  EXPECT_TRUE(tree);
  // The times depend on when the files were made. It is a std::function so that the lambda can
  // call itself for the children.
  std::function<void(File&)> clear = [&](File& n) {
    n.CreateTime = Time();
    n.EarliestTime.reset();
    n.LatestTime.reset();
    for (auto& c : n.Children) clear(*c);
  };
  clear(**tree);
  out.json = *json::Marshal(**tree);
  out.stats = r.Snapshot();
  // Several walkers may deliver files in any order, so the list is sorted to make two walks
  // comparable.
  std::sort(out.received.begin(), out.received.end());
  return out;
}

TEST(RunnerTest, WalkCountsBuildsTheTreeAndIgnoresByIdentity) {
  TempDir dir;
  const std::string root = dir.path();
  for (std::string d : {"DCIM", "DCIM/sub", ".git", "Holiday.mov", "home", "home/mia", "empty"}) {
    std::filesystem::create_directories(root + "/" + d);
  }
  for (std::string d : {"home/bob"}) {
    std::filesystem::create_directories(root + "/" + d);
  }
  dir.Write("DCIM/a.jpg", jpeg(1));
  dir.Write("DCIM/sub/b.jpg", jpeg(2));
  // The first 12 bytes are a 4-byte size and the 8 characters "ftypqt  ". The length keeps the
  // leading zeros, and the split keeps the "f" out of the hex escape.
  dir.Write("DCIM/sub/CLIP.MOV", std::string("\0\0\0\x14"
                                             "ftypqt  ",
                                             12) +
                                     "x");
  dir.Write("DCIM/zero.jpg", "");
  dir.Write("DCIM/text.jpg", "just some text");
  // Has the same leading bytes as a.jpg, yet is neither received nor counted as an image below, so
  // its name is what leaves it out.
  dir.Write("DCIM/IMG_0001_image.jpg", jpeg(3));
  dir.Write(".DS_Store", "x");
  dir.Write("Holiday.mov/notes.txt", "x");
  dir.Write("home/mia/c.jpg", jpeg(4));
  ::symlink((root + "/DCIM").c_str(), (root + "/link").c_str());
  dir.Write("home/bob/d.jpg", jpeg(5));
  ::symlink((root + "/home/bob").c_str(), (dir / "bob-link").c_str());

  // Ignored folders: a trailing "/" and a linked spelling match all the same.
  Walked one = walk(root, 1, {root + "/home/mia/", root + "/bob-link"});
  // Run with another walker setting over the same folders; the tree and the files received must
  // not depend on it.
  Walked many = walk(root, 0, {root + "/home/mia/", root + "/bob-link"});
  EXPECT_EQ(one.json, many.json);
  EXPECT_EQ(one.received, many.received);
  EXPECT_EQ(one.received,
            (std::vector<std::string>{root + "/DCIM/a.jpg", root + "/DCIM/sub/CLIP.MOV",
                                      root + "/DCIM/sub/b.jpg"}));
  EXPECT_EQ(one.json.find("c.jpg"), std::string::npos);  // the ignored homes
  EXPECT_EQ(one.json.find("d.jpg"), std::string::npos);
  EXPECT_NE(one.json.find("\"Holiday.mov\""), std::string::npos);
  // The two images are a.jpg and b.jpg, as the ignored homes do not count. Both links are counted
  // but not followed, or the files of DCIM would arrive twice. Empty and malformed files are
  // listed by their path relative to the root.
  const Stats& s = one.stats;
  EXPECT_EQ(s.totalImageFiles, 2);
  EXPECT_EQ(s.totalVideoFiles, 1);
  EXPECT_EQ(s.totalHiddenDirs, 1);
  EXPECT_EQ(s.totalSymlinkFiles, 2);
  EXPECT_EQ(s.totalHiddenFiles, 1);
  EXPECT_EQ(s.ZeroSizeFiles, std::vector<std::string>{"DCIM/zero.jpg"});
  EXPECT_EQ(s.MalformFiles, std::vector<std::string>{"DCIM/text.jpg"});
  EXPECT_EQ(s.inprogressImageFiles, 2);
  EXPECT_EQ(s.inprogressVideoFiles, 1);
}

TEST(RunnerTest, RootsDuplicatesAndIgnoredVideos) {
  TempDir dir;
  dir.Write("a.jpg", jpeg(1));
  dir.Write("b.jpg", jpeg(2));
  dir.Write("c.MOV", std::string("\0\0\0\x14"
                                 "ftypqt  ",
                                 12) +
                         "x");
  Runner r;
  Config cfg;
  cfg.NoExifAnalysis = true;
  // A missing root: the empty result node, named with the absolute path.
  cfg.RootFolderName = dir / "missing/";
  auto missing = r.Start(common::Context::Background(), cfg, nullptr);
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)->Name, dir / "missing");
  EXPECT_EQ((*missing)->Flag, 0);
  EXPECT_TRUE((*missing)->Children.empty());
  // A scan that found no root still counts as finished: the end time is set and nothing is left in
  // progress.
  EXPECT_FALSE(r.End().IsZero());
  EXPECT_FALSE(r.InProgress());

  // A relative root; b.jpg already stored; videos left out.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  cfg.RootFolderName = ".";
  cfg.IgnoreVideo = true;
  std::string bSha;
  {
    // A separate runner learns the hash of b.jpg from a plain scan, with no HashExist and with
    // videos allowed, so its counts stay apart from those checked on r.
    Runner probe;
    Config c2 = cfg;
    c2.HashExist = nullptr;
    c2.IgnoreVideo = false;
    auto t = probe.Start(common::Context::Background(), c2, nullptr);
    ASSERT_TRUE(t);
    for (const auto& c : (*t)->Children) {
      if (c->Name == "b.jpg") bSha = *c->SHA1;
    }
    EXPECT_EQ(probe.Snapshot().inprogressVideoFiles, 1);
  }
  // From here on b.jpg passes for a file already stored: it is counted as a duplicate and left out
  // of the tree. With c.MOV ignored as a video, a.jpg alone remains.
  cfg.HashExist = [&](const std::string& sha) { return sha == bSha; };
  auto tree = r.Start(common::Context::Background(), cfg, nullptr);
  // The working directory belongs to the whole process, so it is put back before the result is
  // checked; a failure there would otherwise leave later tests in a folder about to go.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(tree);
  // The root given as "." is named by its absolute path.
  EXPECT_EQ((*tree)->Name, dir.path());
  EXPECT_EQ((*tree)->ChildrenName(), std::vector<std::string>{"a.jpg"});
  const Stats s = r.Snapshot();
  EXPECT_EQ(s.totalDuplicateFiles, 1);
  EXPECT_EQ(s.totalIgnoreVideos, 1);
  EXPECT_EQ(s.totalMediaDirs, 1);  // the root itself holds the media
}

TEST(RunnerTest, RendezvousHandsOverOneValueAtATime) {
  Rendezvous<int> q;
  std::atomic<int> sent{0};
  // The thread offers three values but only two are received, so its third Send is still without a
  // taker when the queue closes.
  std::thread t([&] {
    for (int i = 1; i <= 3; ++i) {
      q.Send(i);
      sent = i;
    }
  });
  int v = 0;
  ASSERT_EQ(q.Recv(&v), Rendezvous<int>::Got::kValue);
  EXPECT_EQ(v, 1);
  // The deadline turns a lost value into a test failure after five seconds instead of a hang.
  EXPECT_EQ(q.Recv(&v, std::chrono::steady_clock::now() + std::chrono::seconds(5)),
            Rendezvous<int>::Got::kValue);
  EXPECT_EQ(v, 2);
  // Close has to release a waiting Send, or the join below would not return. The value 3 is
  // dropped with it: the next Recv reports closed.
  q.Close();
  t.join();
  EXPECT_EQ(q.Recv(&v), Rendezvous<int>::Got::kClosed);
  // The deadline has already been reached here, yet a closed queue is reported as closed and not
  // as a timeout.
  EXPECT_EQ(q.Recv(&v, std::chrono::steady_clock::now()), Rendezvous<int>::Got::kClosed);
}

}  // namespace
}  // namespace dirod::scan

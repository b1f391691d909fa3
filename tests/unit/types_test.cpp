/*
 * Pins the JSON text, parsing rules and error messages of the types used in requests, replies and
 * database values. Many tests marshal a value and compare the whole string, so key spelling, field
 * order and the choice between null, empty and left out are all part of what is checked. Others
 * decode text or walk a table of cases and print the input when one fails. The tests share no
 * state, but the local time check needs the process to run at +05:30.
 */
#include "common/types/types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/json/json.h"

namespace dirod::types {
namespace {

using common::Location;
using common::Time;

// Unwraps a marshalling result. A failure is recorded without stopping the test, and the empty
// string returned then makes the caller's comparison fail as well. An ASSERT cannot be used here
// because the function returns a value.
std::string Must(const common::Result<std::string>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r ? *r : std::string();
}

TEST(ZuviTimeJson, Encoding) {
  // An unset time is written as the first instant of year 1, not as null or an empty string.
  EXPECT_EQ(Must(json::Marshal(ZuviTime())), R"("0001-01-01T00:00:00Z")");
  // Fractions are cut off, not rounded.
  ZuviTime t = Time::Date(2021, 3, 4, 5, 6, 7, 999000000, Location::UTC());
  // The 999 ms would carry the second from 07 to 08 if the value were rounded.
  EXPECT_EQ(Must(json::Marshal(t)), R"("2021-03-04T05:06:07Z")");
  EXPECT_EQ(t.String(), "2021-03-04T05:06:07Z");
  // MarshalJSON returns the same text as String with the quotes added.
  EXPECT_EQ(t.MarshalJSON(), R"("2021-03-04T05:06:07Z")");
  // 01:00 on 1 March at +02:00 is 23:00 on the last day of February in UTC.
  ZuviTime z = Time::Date(2021, 3, 1, 1, 0, 0, 0, Location::Fixed(2 * 3600));
  EXPECT_EQ(z.String(), "2021-02-28T23:00:00Z");
  // A local time is written in UTC too (tests run at +05:30).
  EXPECT_EQ(ZuviTime(Time::Date(2021, 3, 4, 5, 6, 7, 0, Location::Local())).String(),
            "2021-03-03T23:36:07Z");
}

TEST(ZuviTimeJson, Decoding) {
  struct Case {
    std::string text;
    bool ok;
    std::string want;  // String() after a successful decoding
  };
  // Empty text, bare or quoted, succeeds and leaves a new value at zero. A one-digit hour and
  // doubled quotes are tolerated. The final Z is required as it stands, so an offset such as
  // +01:00 is refused instead of being converted, and days or hours out of range fail too.
  const std::vector<Case> cases = {
      {"", true, "0001-01-01T00:00:00Z"},
      {R"("")", true, "0001-01-01T00:00:00Z"},
      {R"("2021-03-04T05:06:07Z")", true, "2021-03-04T05:06:07Z"},
      {R"("2021-03-04T5:06:07Z")", true, "2021-03-04T05:06:07Z"},
      {R"(""2021-03-04T05:06:07Z"")", true, "2021-03-04T05:06:07Z"},
      {"null", false, ""},
      {R"("2021-03-04T05:06:07+01:00")", false, ""},
      {R"("2021-02-30T00:00:00Z")", false, ""},
      {R"("2021-03-04T24:00:00Z")", false, ""},
      {R"("2021-03-04 05:06:07Z")", false, ""},
      {R"("2021-03-04T05:06:07")", false, ""},
  };
  for (const auto& c : cases) {
    ZuviTime t;
    auto err = t.UnmarshalJSON(c.text);
    // The error text is read only after a failure.
    EXPECT_EQ(err.IsNone(), c.ok) << c.text << " " << (err.Failed() ? err.Text() : "");
    if (c.ok) {
      EXPECT_EQ(t.String(), c.want) << c.text;
    }
  }
  // The fraction is kept in the value.
  ZuviTime half;
  ASSERT_TRUE(half.UnmarshalJSON(R"("2021-03-04T05:06:07.5Z")").IsNone());
  // String would cut the half second off, so the nanoseconds are read directly: .5 s is 500000000.
  EXPECT_EQ(half.Nanosecond(), 500000000);
  // An empty text leaves a set value unchanged.
  ZuviTime kept = half;
  ASSERT_TRUE(kept.UnmarshalJSON(R"("")").IsNone());
  EXPECT_EQ(kept, half);
}

TEST(ZuviTimeJson, InsideARecord) {
  // The keys are in lower case here, yet "date" still fills Date: key matching ignores case.
  auto a = json::Unmarshal<Asset>(R"({"date":"2021-03-04T05:06:07Z","name":"1.jpg"})");
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(a->Date.String(), "2021-03-04T05:06:07Z");
  auto empty = json::Unmarshal<Asset>(R"({"Date":""})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Date.IsZero());
  // null is handed to ZuviTime, which refuses it: the whole body fails.
  auto null = json::Unmarshal<Asset>(R"({"Name":"1.jpg","Date":null})");
  ASSERT_FALSE(null.has_value());
  EXPECT_EQ(null.error().Text(),
            R"(parsing time "null" as "2006-01-02T15:04:05Z": cannot parse "null" as "2006")");
  // A number is refused as well; the value has to be a string.
  EXPECT_FALSE(json::Unmarshal<Asset>(R"({"Date":5})").has_value());
}

TEST(AssetJson, WithAndWithoutMetadatas) {
  Asset a;
  a.Name = "12.jpg";
  a.Hash = std::string(40, 'a');
  a.Device = "phone<1>";
  // The two flags are combined into one number, which the expected text shows as 10.
  a.Status = AssetStatusValue(AssetStatusHidden) | AssetStatusValue(AssetStatusFavorite);
  a.Longitude = 77.5946;
  a.Latitude = 12.9716;
  a.Date = Time::Date(2021, 3, 4, 5, 6, 7, 0, Location::UTC());
  const std::string base = R"({"Name":"12.jpg","Hash":")" + a.Hash +
                           R"(","Device":"phone\u003c1\u003e","Status":10,"Longitude":77.5946,)"
                           R"("Latitude":12.9716,"Date":"2021-03-04T05:06:07Z")";
  // With no metadata the key is left out altogether, not written as an empty array.
  EXPECT_EQ(Must(json::Marshal(a)), base + "}");

  Metadata m;
  m.Category = "geo";
  m.SourceDevice = "ios";
  m.AssetID = 12;
  m.Name = "ios.geo.country.en_US";
  m.Value = "India";
  m.Version = 1;
  a.Metadatas.push_back(m);
  EXPECT_EQ(
      Must(json::Marshal(a)),
      base + R"(,"Metadatas":[{"Category":"geo","SourceDevice":"ios","AssetID":12,)"
             R"("Name":"ios.geo.country.en_US","Value":"India","Model":"","Version":1,)"
             R"("CreateTime":"0001-01-01T00:00:00Z","LastModifiedTime":"0001-01-01T00:00:00Z"}]})");

  auto back = json::Unmarshal<Asset>(Must(json::Marshal(a)));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // Comparing the two texts covers every field that is written, without needing an equality
  // operator on Asset.
  EXPECT_EQ(Must(json::Marshal(*back)), Must(json::Marshal(a)));
  EXPECT_TRUE(HasAssetStatus(back->Status, AssetStatusFavorite));
  EXPECT_FALSE(HasAssetStatus(back->Status, AssetStatusPublic));
}

TEST(DateTree, ListsAreArrays) {
  Years y;
  // The month has no days and the hashes are empty, yet each key is still written, with Days as []
  // and not null.
  y.Years.push_back(Year{2021, "", {Month{3, "", {}}}});
  EXPECT_EQ(
      Must(json::Marshal(y)),
      R"({"Hash":"","Years":[{"Year":2021,"Hash":"","Months":[{"Month":3,"Hash":"","Days":[]}]}]})");
  AssetsByDay d;
  d.ID = d.Date = "2021-03-04";
  // Here the unset list is written as null, unlike Days above.
  EXPECT_EQ(Must(json::Marshal(d)),
            R"({"id":"2021-03-04","date":"2021-03-04","location":"","incomplete":false,)"
            R"("numberOfItems":0,"items":null})");
  // The ratio is a float, so 4/3 prints as 1.3333334, the shortest digits that give the same float
  // back; a double would print more.
  AssetHash h{"1.jpg", "image", "ab", "1_640_0.webp", 4.0f / 3.0f};
  EXPECT_EQ(
      Must(json::Marshal(h)),
      R"({"id":"1.jpg","type":"image","image_hash":"ab","url":"1_640_0.webp","aspectRatio":1.3333334})");
}

TEST(Dimensions, NewDimensions) {
  struct Case {
    std::string in;
    std::vector<Dimension> want;
    std::string err;
  };
  // A lone "0" gives an empty list without an error. A negative side becomes 0, so -5x10 gives {0,
  // 10}. A trailing semicolon leaves an empty last piece, which is an error, and the message
  // quotes the piece and not the whole input: "75x0;" reports an empty dimension.
  const std::vector<Case> cases = {
      {"75x0;320x0;640x0", {{75, 0}, {320, 0}, {640, 0}}, ""},
      {"0", {}, ""},
      {"480x0", {{480, 0}}, ""},
      {"-5x10", {{0, 10}}, ""},
      {"+5x10", {{5, 10}}, ""},
      {"", {}, "invalid dimension: "},
      {"75x0;", {}, "invalid dimension: "},
      {"75", {}, "invalid dimension: 75"},
      {"75x0x1", {}, "invalid dimension: 75x0x1"},
      {"ax0", {}, R"(while processing dimension: ax0: strconv.Atoi: parsing "a": invalid syntax)"},
      {"x0", {}, R"(while processing dimension: x0: strconv.Atoi: parsing "": invalid syntax)"},
      {"99999999999999999999x0",
       {},
       "while processing dimension: 99999999999999999999x0: strconv.Atoi: parsing "
       "\"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    auto r = NewDimensions(c.in);
    // An empty err marks a case that must succeed.
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(LastSavedAssetTest, Valid) {
  const std::string sha(40, 'f');
  struct Case {
    LastSavedAsset a;
    bool want;
  };
  // The first hash must have 40 characters. The second must be empty when the size is 0 and have
  // 40 characters when it is anything else.
  const std::vector<Case> cases = {
      {{sha, "", 0}, true},
      {{sha, sha, 10}, true},
      {{sha, "x", 0}, false},  // nothing stored but a hash of a part
      {{sha, "", 10}, false},  // something stored without its hash
      {{sha, sha, -1}, true},  // any non-zero size needs a 40-character hash
      {{sha, "abc", -1}, false},
      {{sha + "0", "", 0}, false},            // 41 characters
      {{std::string(40, 'z'), "", 0}, true},  // only lengths count
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Valid(), c.want) << c.a.CurrSHA << " " << c.a.CurrSize;
  }
}

TEST(PreviewNames, MkPreviewFileName) {
  struct Case {
    std::string master, dir, prefix;
    std::uint64_t w, h;
    bool video, webp;
    std::string wantPath, wantExt;
  };
  // An empty prefix means the master's name without its extension. The second result is the
  // master's extension in lower case, not the preview's: a mov gives an mp4 with video set, even
  // when webp is set too, and a jpg with both off. An "_image" ending is dropped in the jpg case
  // with video off and kept in the png case with video on. Paths are normalised, so /v//prev/
  // becomes /v/prev. With no preview name to add, the path is just the normalised folder.
  const std::vector<Case> cases = {
      {"/p/2021/IMG_1.HEIC", "/v/prev", "", 640, 0, false, true, "/v/prev/IMG_1_640_0.webp",
       "heic"},
      {"/p/2021/IMG_1.HEIC", "/v/prev", "", 75, 0, false, false, "/v/prev/IMG_1_75_0.jpg", "heic"},
      {"/m/20200105_12.mov", "/v//prev/", "20200105_12", 480, 0, true, true,
       "/v/prev/20200105_12_480_0.mp4", "mov"},
      {"/m/20200105_12.mov", "/v", "", 640, 0, false, false, "/v/20200105_12_640_0.jpg", "mov"},
      {"/m/20200105_12_image.jpg", "/v", "", 640, 0, false, true, "/v/20200105_12_640_0.webp",
       "jpg"},
      {"/m/x_image.png", "/v", "", 75, 0, true, false, "/v/x_image_75_0.png", "png"},
      {"/m/x.png", "/v", "", 75, 0, false, true, "/v/x_75_0.webp", "png"},
      {"/m/x.enc", "/v/./a/../b", "", 75, 0, false, false, "/v/b", "enc"},  // no preview kind
      {"/m/README", "/v", "", 75, 0, false, false, "/v", ""},               // no extension
      {"noslash.JPG", "v", "pre", 1, 2, false, false, "v/pre_1_2.jpg", "jpg"},
      {"/m.d/file", "/v", "", 75, 0, false, false, "/v", ""},  // the dot is in a folder name
  };
  for (const auto& c : cases) {
    auto [path, ext] =
        MkPreviewFileName(c.master, c.dir, c.prefix, c.w, c.h, {.video = c.video, .webp = c.webp});
    EXPECT_EQ(path, c.wantPath) << c.master;
    EXPECT_EQ(ext, c.wantExt) << c.master;
  }
  PreviewRequest r;
  r.MasterPath = "/p/IMG_1.HEIC";
  r.PreviewPath = "/v";
  r.Width = 320;
  r.IsWebp = true;
  // The request's own method takes its arguments from the fields; the height and prefix left unset
  // act as 0 and empty.
  EXPECT_EQ(r.MkPreviewFileName(),
            (std::pair<std::string, std::string>{"/v/IMG_1_320_0.webp", "heic"}));
  EXPECT_EQ(MkPreviewAssetName("x", "JPG", 75, 0, {}), "");  // exact, lower-case match
}

TEST(Parsers, ParseDBTimeAndAlbumDateID) {
  // Single digits are accepted and the result is moved to UTC: 05:06:07 at +02:00 is 03:06:07Z.
  auto t = ParseDBTime("2021-3-4 5:6:7+02:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(common::FormatRFC3339(*t), "2021-03-04T03:06:07Z");
  EXPECT_TRUE(t->Loc().IsUTC());
  // The offset is mandatory, as a time without one would be ambiguous.
  EXPECT_EQ(ParseDBTime("2021-03-04 05:06:07").error().Text(),
            "unable to parse time 2021-03-04 05:06:07");
  EXPECT_FALSE(ParseDBTime("2021-03-04T05:06:07Z").has_value());

  auto d = ParseAlbumDateID("2020-02-29");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Year, 2020);
  EXPECT_EQ(d->Month, 2);
  EXPECT_EQ(d->Day, 29);
  // Unlike the database time, this form insists on two-digit months and days.
  EXPECT_FALSE(ParseAlbumDateID("2021-3-4").has_value());
  // The shape is right but February has no 30th, so the error is about the range.
  EXPECT_EQ(ParseAlbumDateID("2021-02-30").error().Text(),
            R"(parsing time "2021-02-30": day out of range)");
}

TEST(Records, ShareRecordAndOrder) {
  Record r;
  r.ID = 7;
  r.AssetID = "3.jpg";
  r.ShareTime = Time::Date(2021, 1, 2, 3, 4, 5, 0, Location::UTC());
  // AssetIDType is unset and its key is missing, while other fields are written even when zero or
  // empty.
  EXPECT_EQ(
      Must(json::Marshal(r)),
      R"({"ID":7,"Type":0,"SenderID":0,"ReceiverID":0,"AssetID":"3.jpg","MIME":"","Codec":"",)"
      R"("ShareTime":"2021-01-02T03:04:05Z","ReadFlag":false})");
  // Once set, the key appears between Codec and ShareTime.
  r.AssetIDType = AssetIDTypeHash;
  EXPECT_NE(Must(json::Marshal(r)).find(R"("Codec":"","AssetIDType":1,"ShareTime")"),
            std::string::npos);

  auto req = json::Unmarshal<Record>(R"({"assetid":"abc","receiverid":4,"type":1})");
  ASSERT_TRUE(req.has_value());
  EXPECT_FALSE(req->AssetIDType.has_value());  // absent: named by its name
  EXPECT_EQ(req->ReceiverID, 4);

  std::vector<Record> list(3);
  for (int i = 0; i < 3; ++i) {
    list[i].ID = i;
    list[i].ShareTime = Time::Date(2021, 1, 1 + i, 0, 0, 0, 0, Location::UTC());
  }
  // The order is newest first: IDs 0, 1 and 2 are shared on 1, 2 and 3 January, so ID 2 comes out
  // in front.
  std::sort(list.begin(), list.end(), ByRecordsShareTime());
  EXPECT_EQ(list[0].ID, 2u);
  EXPECT_EQ(list[2].ID, 0u);

  EXPECT_EQ(Must(json::Marshal(Records{})), R"({"Records":null})");
}

TEST(Records, SystemInfoNeverHasTunnelURL) {
  SystemInfo s;
  s.APIVersion = "1.1";
  s.TunnelURL = "";  // never set
  std::string out = Must(json::Marshal(s));
  EXPECT_EQ(out.find("TunnelURL"), std::string::npos);
  EXPECT_NE(out.find(R"("UUID":"","AllowRegistration":false,"SystemStatus":0,"OSStatus":{)"),
            std::string::npos);
  EXPECT_NE(out.find(R"("UserStatus":null,"LastBackup":null)"), std::string::npos);

  UserStatus u;
  // The map is optional and has to be created before it can be indexed.
  u.AssetSummary.emplace();
  (*u.AssetSummary)["photo"] = AssetSummary{2, 100};
  EXPECT_EQ(
      Must(json::Marshal(u)),
      R"({"AssetSummary":{"photo":{"Count":2,"Size":100}},"HomeDisk":{"Status":"","ErrorCode":0,"FreeSizeInMB":0}})");
  // BackupDisk is missing from the text above and appears once it holds a value, even a default
  // one.
  u.BackupDisk.emplace();
  EXPECT_NE(Must(json::Marshal(u)).find("BackupDisk"), std::string::npos);
}

TEST(Records, BackupResultTimes) {
  BackupResult b;
  // The database code and time are left out while unset; the asset fields are always present in
  // this text.
  EXPECT_EQ(
      Must(json::Marshal(b)),
      R"({"AssetRetCode":"","LastAssetSuccess":"0001-01-01T00:00:00Z",)"
      R"("LastAssetBackupBegin":"0001-01-01T00:00:00Z","LastAssetBackupEnd":"0001-01-01T00:00:00Z"})");
  b.DBRetCode = "0";
  // This time keeps its offset and fraction, with trailing zeros dropped: 120000000 ns at 19800 s
  // east of UTC is written as .12+05:30.
  b.LastDBBackup = Time::Date(2021, 1, 2, 3, 4, 5, 120000000, Location::Fixed(5 * 3600 + 1800));
  EXPECT_NE(
      Must(json::Marshal(b))
          .find(R"({"DBRetCode":"0","LastDBBackup":"2021-01-02T03:04:05.12+05:30","AssetRetCode")"),
      std::string::npos);
}

TEST(Records, IPMapRequest) {
  IPMapRequest r;
  // Without both addresses the MAC is reported first.
  EXPECT_EQ(r.Validate().Text(), "IPMap MAC address should not be empty");
  r.PrivateIP = *IP::Parse("192.168.1.5");
  EXPECT_EQ(r.Validate().Text(), "IPMap MAC address should not be empty");
  // Starting again clears the private IP, so only the MAC is set for the next check.
  r = IPMapRequest();
  r.MAC = *HardwareAddr::Parse("aa:bb:cc:dd:ee:01");
  EXPECT_EQ(r.Validate().Text(), "IPMap Private IP should not be empty");
  r.PrivateIP = *IP::Parse("192.168.1.5");
  EXPECT_TRUE(r.Validate().IsNone());

  r.Port = 8000;
  r.UUID = "u";
  r.Name = "n";
  // The MAC is written as base64 of its six bytes, not as colon-separated hex: aa bb cc gives
  // "qrvM" and dd ee 01 gives "3e4B".
  EXPECT_EQ(Must(json::Marshal(r)),
            R"({"PrivateIP":"192.168.1.5","Port":8000,"MAC":"qrvM3e4B","UUID":"u","Name":"n",)"
            R"("OS":"","Arch":"","DirodVersion":""})");
  // The reply copies five fields of the request; OS, Arch and DirodVersion are not part of it.
  IPMapReply reply = r.MkReply();
  EXPECT_EQ(Must(json::Marshal(reply)),
            R"({"Name":"n","UUID":"u","Port":8000,"PrivateIP":"192.168.1.5","MAC":"qrvM3e4B"})");
  auto back = json::Unmarshal<IPMapReply>(Must(json::Marshal(reply)));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->MAC, r.MAC);
  EXPECT_EQ(back->PrivateIP, r.PrivateIP);

  // Without addresses: the IP as "", the MAC as null.
  EXPECT_EQ(Must(json::Marshal(IPMapReply())),
            R"({"Name":"","UUID":"","Port":0,"PrivateIP":"","MAC":null})");
  // The address parser's message comes through the JSON decoder unchanged.
  EXPECT_EQ(json::Unmarshal<IPMapReply>(R"({"PrivateIP":"300.1.1.1"})").error().Text(),
            "invalid IP address: 300.1.1.1");
}

TEST(NetValues, IPText) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", "10.0.0.1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"fe80::1", "fe80::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0db8:0000:0001:0000:0000:0000:0001", "2001:db8:0:1::1"},
      {"::", "::"},
      {"::1.2.3.4", "::102:304"},
      {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0"},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.in);
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(ip->String(), c.want) << c.in;
  }
  // A leading zero in an IPv4 part and an IPv6 zone suffix are both refused.
  for (const char* bad : {"", "1.2.3", "01.2.3.4", "fe80::1%eth0", "x"}) {
    EXPECT_FALSE(IP::Parse(bad).has_value()) << bad;
  }
  EXPECT_FALSE(HardwareAddr::Parse("aa:bb:cc").has_value());
  // Dashes and capitals are accepted on input; the output uses colons and lower case.
  EXPECT_EQ(HardwareAddr::Parse("AA-BB-CC-DD-EE-FF")->String(), "aa:bb:cc:dd:ee:ff");
}

TEST(CompatRequests, Keys) {
  // The JSON keys differ from the member names: image_hashes fills AssetIDs and val_public fills
  // Public.
  auto r = json::Unmarshal<AssetsEditPublic>(R"({"image_hashes":["a","b"],"val_public":true})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->AssetIDs.size(), 2u);
  EXPECT_TRUE(r->Public);
  auto d = json::Unmarshal<DeleteAssetItems>(R"({"List":[{"ID":"x","Type":1,"Force":true}]})");
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(d->List.has_value());
  // The outcome is stored in the decoded request items, and the same object is then marshalled
  // with Result and Reason added to each.
  d->List->at(0).Result = false;
  d->List->at(0).Reason = "Asset is not exist";
  EXPECT_EQ(
      Must(json::Marshal(*d)),
      R"({"List":[{"ID":"x","Type":1,"Force":true,"Result":false,"Reason":"Asset is not exist"}]})");
  // A string is not converted to a boolean; decoding fails.
  EXPECT_FALSE(json::Unmarshal<AssetsEditHidden>(R"({"hidden":"yes"})").has_value());
}

}  // namespace
}  // namespace dirod::types

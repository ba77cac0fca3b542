// The bridge API's records on the wire: each record's exact text (key
// names and order are the protocol) and its way back, and what the decoders
// make of answers that are broken or hostile.
#include <gtest/gtest.h>

#include <regex>
#include <type_traits>

#include "bridge/api/init_answer.h"
#include "bridge/api/listing.h"
#include "bridge/api/records.h"
#include "bridge/api/routes.h"

namespace qv {
namespace {

// Bad text is reported as a non-fatal failure and becomes a null document, so the caller's
// remaining checks still run.
json parse(std::string_view text) {
  auto j = parseJsonPrefix(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : json();
}

// Unwraps a decoder's result. The message is streamed only when the check fails, so error() is not
// called on a good result. After a failure the caller gets an empty T, which means T must be
// default constructible.
template <class T>
T value(Result<T> r) {
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : T{};
}
// Lets expectWire take decoders that return a plain record. For a Result argument the overload
// above is the more specialized one and wins, so the call value(decode(...)) fits both kinds.
template <class T>
T value(T r) {
  return r;
}

// rec encodes to exactly wire, and wire decodes to rec again.
// The listings' decoder reads text; these put it in the records' form.
Result<ManifestResp> decodeManifest(const json& j) {
  // The array's key is passed in, and an error from the decoder goes back unchanged, so a test
  // sees the decoder's own message.
  auto l = decodeListing(j.dump(), "files");
  if (!l) return std::unexpected(l.error());
  return ManifestResp{l->entries()};
}
// Same route as decodeManifest, but the array is under "entries".
Result<ListResp> decodeList(const json& j) {
  auto l = decodeListing(j.dump(), "entries");
  if (!l) return std::unexpected(l.error());
  return ListResp{l->entries()};
}

// Compares text rather than documents, so a changed key order or an added space fails. The way
// back starts from the encoder's own text, not from wire: when the first check fails, the second
// still tells whether encoder and decoder agree with each other.
template <class T, class Enc, class Dec>
void expectWire(const T& rec, Enc encode, Dec decode, std::string_view wire) {
  const std::string text = dumpJson(encode(rec));
  EXPECT_EQ(text, wire);
  const T back = value(decode(parse(text)));
  EXPECT_TRUE(back == rec) << "decoded again differs: " << text << " -> " << dumpJson(encode(back));
}

TEST(ApiRecords, ShareAndListings) {
  // Members are filled by position. The counters hold different numbers (1000, 10, 0, 7, 2, 3), so
  // two keys swapped in the encoder or decoder show up in the text or the comparison.
  Share s{"s1",
          "Bridge",
          "Partner <Ltd>",
          "both",
          "hi",
          "open",
          "2026-01-02T03:04:05Z",
          1000,
          10,
          0,
          7,
          2,
          3,
          true,
          false,
          Limits{8, 16, 32, 1000, 6}};
  expectWire(s.Limits, encodeLimits, decodeLimits,
             R"({"part_size":8,"large_file":16,"batch_bytes":32,"batch_files":1000,"streams":6})");
  expectWire(
      ShareResp{s, {"cred-s1", "my laptop"}}, encodeShareResp, decodeShareResp,
      R"({"share":{"id":"s1","name":"Bridge","partner":"Partner \u003cLtd\u003e","direction":"both",)"
      R"("message":"hi","status":"open","expires_at":"2026-01-02T03:04:05Z","quota_bytes":1000,)"
      R"("max_files":10,"max_download_bytes":0,"used_bytes":7,"files":2,"downloaded_bytes":3,)"
      R"("can_upload":true,"can_download":false,"limits":{"part_size":8,"large_file":16,)"
      R"("batch_bytes":32,"batch_files":1000,"streams":6}},"credential":{"id":"cred-s1",)"
      R"("label":"my laptop"}})");
  // Without an expiry only the round trip is checked, not the text.
  s.ExpiresAt.reset();
  EXPECT_EQ(decodeShare(parse(dumpJson(encodeShare(s)))), s);  // null expiry

  // The file has a digest and the directory has none. In a listing the missing digest is still
  // written, as "sha256":null, unlike in the plan request below, where the key is left out.
  const Entry file{"a.csv", "d/a.csv", false, 5, "2026-01-02T03:04:05Z", std::string(64, 'a')};
  const Entry dir{"d", "d", true, 0, "2026-01-02T03:04:05Z", std::nullopt};
  expectWire(ManifestResp{{file}}, encodeManifestResp, decodeManifest,
             R"({"files":[{"name":"a.csv","path":"d/a.csv","dir":false,"size":5,)"
             R"("mtime":"2026-01-02T03:04:05Z","sha256":")" +
                 std::string(64, 'a') + R"("}]})");
  expectWire(ListResp{{dir, file}}, encodeListResp, decodeList,
             R"({"entries":[{"name":"d","path":"d","dir":true,"size":0,)"
             R"("mtime":"2026-01-02T03:04:05Z","sha256":null},{"name":"a.csv","path":"d/a.csv",)"
             R"("dir":false,"size":5,"mtime":"2026-01-02T03:04:05Z","sha256":")" +
                 std::string(64, 'a') + R"("}]})");
  // An empty listing keeps its key with an empty array.
  expectWire(ListResp{}, encodeListResp, decodeList, R"({"entries":[]})");
}

TEST(ApiRecords, TransferRecords) {
  const std::string h(64, 'b');
  // The second file has no digest: its "sha256" key is absent, while its size of 0 is still
  // written.
  expectWire(
      PlanReq{{{"a/x", h, 3}, {"a/y", std::nullopt, 0}}}, encodePlanReq, decodePlanReq,
      R"({"files":[{"path":"a/x","sha256":")" + h + R"(","size":3},{"path":"a/y","size":0}]})");
  // The path a/y appears both as missing and as resumable: the two lists are independent, and the
  // second adds the upload's id and the parts it already has.
  expectWire(
      PlanResp{{"a/x"}, {{"a/y", 4}}, {{"a/y", "u1", {0, 2}}}, Limits{1, 2, 3, 4, 5}},
      encodePlanResp, decodePlanResp,
      R"({"have":["a/x"],"missing":[{"path":"a/y","size":4}],)"
      R"("resumable":[{"path":"a/y","upload_id":"u1","parts_done":[0,2]}],)"
      R"("limits":{"part_size":1,"large_file":2,"batch_bytes":3,"batch_files":4,"streams":5}})");
  expectWire(InitReq{"big.bin", h, 5000}, encodeInitReq, decodeInitReq,
             R"({"path":"big.bin","sha256":")" + h + R"(","size":5000})");
  expectWire(InitResp{false, "u1", 1024, 5, {1, 3}}, encodeInitResp, decodeInit,
             R"({"already":false,"upload_id":"u1","part_size":1024,"parts_total":5,)"
             R"("parts_done":[1,3]})");
  // This record is written as the flag alone. The absent keys decode to an empty id, zeros and no
  // parts, which is what the record held, so the round trip still matches.
  expectWire(InitResp{true, "", 0, 0, {}}, encodeInitResp, decodeInit, R"({"already":true})");
  expectWire(BatchResp{{{"a/x", 3, h}, {"a/y", 0, h}}}, encodeBatchResp, decodeBatchResp,
             R"({"files":[{"path":"a/x","size":3,"sha256":")" + h +
                 R"("},{"path":"a/y","size":0,"sha256":")" + h + R"("}]})");
  expectWire(PartResp{2, 1024, h}, encodePartResp, decodePartResp,
             R"({"part":2,"size":1024,"sha256":")" + h + R"("})");
  expectWire(CompleteResp{"big.bin", 5000, h}, encodeStoredFile, decodeStoredFile,
             R"({"path":"big.bin","size":5000,"sha256":")" + h + R"("})");
  expectWire(DoneReq{123, 4}, encodeDoneReq, decodeDoneReq, R"({"bytes":123,"files":4})");
  expectWire(DoneResp{true}, encodeDoneResp, decodeDoneResp, R"({"ok":true})");
  expectWire(DownloadBatchReq{{"a", "b/c"}, true}, encodeDownloadBatchReq, decodeDownloadBatchReq,
             R"({"paths":["a","b/c"],"zstd":true})");
  expectWire(CliResp{"2026.01.02-abcdef0", "https://b.example/builds/"}, encodeCliResp,
             decodeCliResp,
             R"({"version":"2026.01.02-abcdef0","base":"https://b.example/builds/"})");
  // The passcode flag is written when true and left out when false, as the next record shows; an
  // absent flag reads as false.
  expectWire(ErrorResp{"wrong passcode", true}, encodeErrorResp, decodeErrorResp,
             R"({"error":"wrong passcode","passcode":true})");
  expectWire(ErrorResp{"no such file", false}, encodeErrorResp, decodeErrorResp,
             R"({"error":"no such file"})");
}

// The plan request is written without a document; its text must be the
// document's, byte for byte, whatever the paths hold.
TEST(ApiRecords, PlanRequestTextIsTheDocumentsText) {
  const std::string h(64, 'c');
  // The entries cover an empty path, characters with JSON escapes, HTML characters, control bytes,
  // valid multi-byte text, invalid bytes and a sequence cut short at the end. A \x escape takes in
  // as many hex digits as follow it, so the space before "emoji" is needed: without it the "e"
  // would become part of the escape.
  const std::vector<std::string> paths = {"plain/a.txt",
                                          "",
                                          "q\"uote",
                                          "back\\slash",
                                          "tag <b> & co",
                                          "tab\tnew\nline",
                                          "ctl\x01\x1f\x7f",
                                          "caf\xc3\xa9/\xe2\x82\xac",
                                          "bad\xff\xfeutf8",
                                          "lone\xc3",
                                          "\xf0\x9f\x98\x80 emoji"};
  PlanReq all;
  for (size_t i = 0; i < paths.size(); ++i) {
    // Odd positions carry a digest and even ones none, so both forms of an entry are compared.
    // Sizes grow from 0 at the first path to 10000030 at the last.
    const PlanReq one{{{paths[i], i % 2 ? std::optional<std::string>(h) : std::nullopt,
                        static_cast<int64_t>(i) * 1000003}}};
    EXPECT_EQ(planReqText(one), dumpJson(encodePlanReq(one))) << "path #" << i;
    all.Files.push_back(one.Files[0]);
  }
  // The single requests have no separator between files; this one with all the paths does. The
  // empty request after it covers a list with no element.
  EXPECT_EQ(planReqText(all), dumpJson(encodePlanReq(all)));
  EXPECT_EQ(planReqText(PlanReq{}), dumpJson(encodePlanReq(PlanReq{})));
}

// Answers a broken or hostile bridge may give: nothing throws, wrong types
// leave zero values, and only the answers the client refuses are errors.
TEST(ApiRecords, LenientDecodesOfAnswers) {
  // Wrong types everywhere, and numbers out of int64_t's range.
  const Share s = decodeShare(parse(
      R"({"id":5,"name":null,"expires_at":7,"quota_bytes":"9","max_files":18446744073709551615,)"
      R"("used_bytes":1e300,"files":2.0,"can_upload":"yes","limits":[1],"extra":{}})"));
  // The expected record is a default one apart from Files. 18446744073709551615 is 2^64 - 1 and
  // 1e300 is larger still, so neither fits int64_t and both read as zero; "9" and "yes" are not
  // converted to a number or a flag.
  Share zero;
  zero.Files = 2;  // an integral float is read as the integer
  EXPECT_EQ(s, zero);

  // The last text is an object, but its members have the wrong types and it lacks the keys the
  // other decoders look for. value() around the manifest also requires that such an answer is an
  // empty listing and not an error.
  for (const char* text : {"[]", "null", "\"share\"", "{\"share\":[],\"credential\":\"x\"}"}) {
    EXPECT_EQ(decodeShareResp(parse(text)), ShareResp{}) << text;
    EXPECT_TRUE(value(decodeManifest(parse(text))).Files.empty()) << text;
    EXPECT_TRUE(decodeBatchResp(parse(text)).Files.empty()) << text;
    EXPECT_EQ(decodeCliResp(parse(text)), CliResp{}) << text;
  }

  // Listing elements that are no objects stay in place as empty entries
  // (the pull plan refuses the empty path); a null digest is none.
  const auto m =
      value(decodeManifest(parse(R"({"files":[7,{"path":"a","sha256":null,"size":-1}]})")));
  // Fatal, because the lines below index both elements.
  ASSERT_EQ(m.Files.size(), 2u);
  EXPECT_EQ(m.Files[0], Entry{});
  EXPECT_EQ(m.Files[1].Path, "a");
  // A negative size is passed on as given, so code that uses a listing's sizes cannot rely on them
  // being zero or more.
  EXPECT_EQ(m.Files[1].Size, -1);
  EXPECT_FALSE(m.Files[1].Sha256);
  // An object where the array belongs gives an empty listing, not an error.
  EXPECT_TRUE(value(decodeList(parse(R"({"entries":{"a":1}})"))).Entries.empty());

  // The batch answer: entries that are no objects or have no string path
  // are skipped, a digest of another type is none, a later entry wins.
  const BatchResp b = decodeBatchResp(
      parse(R"({"files":["a",{"sha256":"x"},{"path":1,"sha256":"y"},{"path":"a","sha256":"1"},)"
            R"({"path":"b","sha256":5},{"path":"a","sha256":"2"}]})"));
  // Of six elements three go: the bare string, the one without a path and the one whose path is a
  // number. Both entries for "a" stay in the record; they are merged only by digestsByPath, which
  // leaves two keys.
  ASSERT_EQ(b.Files.size(), 3u);
  const auto digests = digestsByPath(b);
  EXPECT_EQ(digests.size(), 2u);
  EXPECT_EQ(digests.at("a"), "2");
  // The entry stays although its digest was the number 5; an empty string stands for no digest.
  EXPECT_EQ(digests.at("b"), "");

  // The plan answer keeps what the client can match by path.
  EXPECT_EQ(decodePlanResp(parse("[]")).error().message(),
            "the bridge's answer is not a JSON object");
  // Inside an object the plan decoder is lenient again. From "missing" only "c" has a string path,
  // and its size "x" reads as 0. The resumable entry has no upload id, so that is empty, and the
  // string "2" is dropped from its parts, leaving 1 and 3.
  const PlanResp p = value(decodePlanResp(parse(
      R"({"have":["a",3,null,"b"],"missing":[1,{"size":2},{"path":5},{"path":"c","size":"x"}],)"
      R"("resumable":[0,{"path":"c","parts_done":[1,"2",3]}],"limits":"none"})")));
  EXPECT_EQ(p.Have, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.Missing, (std::vector<MissingFile>{{"c", 0}}));
  EXPECT_EQ(p.Resumable, (std::vector<ResumableUpload>{{"c", "", {1, 3}}}));
  EXPECT_EQ(p.Limits, Limits{});

  // A refusal's passcode flag counts only beside an error text.
  EXPECT_EQ(decodeErrorResp(parse(R"({"error":"","passcode":true})")), ErrorResp{});
  EXPECT_EQ(decodeErrorResp(parse(R"({"error":7,"passcode":true})")), ErrorResp{});
}

// Reading over a record with values (a configuration's defaults): only
// keys present with the right type replace them.
TEST(ApiRecords, MergeKeepsWhatTheTextDoesNotSay) {
  // Each field set here gets a different treatment below: replaced, kept because of a wrong type,
  // kept because of null, or merged key by key.
  Share s;
  s.ID = "demo";
  s.Direction = "both";
  s.ExpiresAt = "2030-01-01T00:00:00Z";
  s.Limits = {8, 16, 32, 1000, 6};
  mergeShare(parse(R"({"id":"a","direction":7,"quota_bytes":5,"expires_at":null,)"
                   R"("limits":{"streams":2,"part_size":"big"}})"),
             s);
  EXPECT_EQ(s.ID, "a");
  EXPECT_EQ(s.Direction, "both");
  EXPECT_EQ(s.QuotaBytes, 5);
  // A null does not clear the date: an expiry that is already set cannot be removed through a
  // merge.
  EXPECT_EQ(s.ExpiresAt, "2030-01-01T00:00:00Z");
  // Limits are merged one by one. Only streams changes, from 6 to 2; part_size keeps 8 because
  // "big" is no number.
  EXPECT_EQ(s.Limits, (Limits{8, 16, 32, 1000, 2}));
  mergeShare(parse("[]"), s);  // not an object: nothing changes
  EXPECT_EQ(s.ID, "a");
}

TEST(ApiRecords, InitAnswers) {
  struct Case {
    const char* text;
    const char* error;  // null: decodes
  };
  // An element of parts_done that is not an integer refuses the whole answer, but a parts_done
  // that is not an array at all counts as absent. The other wrong types are ignored too: the id 3
  // reads as empty and "already":1 as false.
  const Case cases[] = {
      {"[]", "the bridge's init answer is not a JSON object"},
      {"\"already\"", "the bridge's init answer is not a JSON object"},
      {R"({"parts_done":[1,"2"]})", "the bridge's init answer lists a part that is no number"},
      {R"({"parts_done":[1.5]})", "the bridge's init answer lists a part that is no number"},
      {R"({"parts_done":[null]})", "the bridge's init answer lists a part that is no number"},
      {R"({"parts_done":"1,2","upload_id":3,"already":1})", nullptr},
      {"{}", nullptr},
  };
  for (const Case& c : cases) {
    auto r = decodeInit(parse(c.text));
    if (c.error) {
      // Fatal, since error() may be called only on a result that failed.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, InitResp{}) << c.text;
    }
  }
}

// The streamed init answer reads as a document would: the later of two
// keys counts, a value of another type leaves zero, parts within the cap.
TEST(ApiRecords, InitAnswerStreamed) {
  struct Case {
    const char* text;
    InitCaps caps;
    InitResp want;
    const char* error;  // null: decodes to want
  };
  // The parts_done inside "extra" must not reach the record. A repeated key replaces the earlier
  // value, so [1] then [2,3] gives {2, 3}, and an id of 5 after "a" empties it. The caps are a
  // byte count and a part count: three parts pass a cap of 3 and a fourth fails. The last text is
  // 34 bytes long against a cap of 20.
  const Case cases[] = {
      {R"({"already":false,"upload_id":"u-1","part_size":10.0,"parts_total":3,)"
       R"("parts_done":[2,0],"extra":{"parts_done":[9]}})",
       {},
       {false, "u-1", 10, 3, {2, 0}},
       nullptr},
      {R"({"parts_done":[1],"parts_done":[2,3],"upload_id":"a","upload_id":5})",
       {},
       {false, "", 0, 0, {2, 3}},
       nullptr},
      {R"({"parts_done":[0,1,2]})", {SIZE_MAX, 3}, {false, "", 0, 0, {0, 1, 2}}, nullptr},
      {R"({"parts_done":[0,1,2,3]})",
       {SIZE_MAX, 3},
       {},
       "the bridge's init answer lists more than 3 parts"},
      {R"({"parts_done":[[1]]})",
       {},
       {},
       "the bridge's init answer lists a part that is no number"},
      {R"({"upload_id":"u",   "part_size":5})", {20, SIZE_MAX}, {}, "answer longer than 20 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The text is fed through a source, so the caps apply while it is being read and not to a
    // finished document.
    auto r = decodeInitAnswer(textSource(c.text), c.caps);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
  // A file of n bytes has at most n parts, and never more than the bound.
  EXPECT_EQ(initCapsFor(0).maxParts, 1u);
  // A size of 0 still allows one part. 9000 comes through unchanged, while 2^50 is cut down to
  // kMaxInitParts.
  EXPECT_EQ(initCapsFor(9000).maxParts, 9000u);
  EXPECT_EQ(initCapsFor(int64_t{1} << 50).maxParts, static_cast<size_t>(kMaxInitParts));
}

// Requests as the local bridge reads them: the containers it needs are
// checked (its 400 texts), a size not given reads -1 (refused later), a
// batch download without "zstd" is compressed.
TEST(ApiRecords, RequestDecodes) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The cases follow the nesting: the body, then the array, then an element. One bad element
  // refuses the whole request, where decodePlanResp would skip it. The list's type is spelled out
  // because nested braces alone give the loop nothing to deduce.
  for (const Case& c : std::initializer_list<Case>{
           {"[]", "the body is not a JSON object"},
           {"{}", "\"files\" must be an array"},
           {R"({"files":{"path":"a"}})", "\"files\" must be an array"},
           {R"({"files":[{"path":"a"},"b"]})", "each file must be an object"}}) {
    auto r = decodePlanReq(parse(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
  // A digest of the wrong type counts as none, and the size that is not given becomes -1, which
  // keeps it apart from a real size of 0.
  EXPECT_EQ(value(decodePlanReq(parse(R"({"files":[{"path":"a","sha256":5}]})"))).Files,
            (std::vector<PlanFile>{{"a", std::nullopt, -1}}));
  // A size sent as a string is not parsed, so "5" reads as -1 too. InitReq holds its digest as a
  // plain string, so a missing one is empty.
  EXPECT_EQ(decodeInitReq(parse(R"({"path":"a","size":"5"})")), (InitReq{"a", "", -1}));

  for (const Case& c :
       std::initializer_list<Case>{{"null", "the body is not a JSON object"},
                                   {R"({"zstd":true})", "\"paths\" must be an array"},
                                   {R"({"paths":["a",1]})", "each path must be a string"}}) {
    auto r = decodeDownloadBatchReq(parse(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
  // "no" is not a boolean and leaves the default of true; only a real false turns compression off.
  // An empty list of paths decodes without an error.
  EXPECT_TRUE(value(decodeDownloadBatchReq(parse(R"({"paths":[],"zstd":"no"})"))).Zstd);
  EXPECT_FALSE(value(decodeDownloadBatchReq(parse(R"({"paths":[],"zstd":false})"))).Zstd);
}

TEST(ApiRoutes, NamesMethodsAndLookup) {
  // The names are what log lines and --fault words carry.
  const std::pair<api::Route, const char*> names[] = {
      {api::Route::Share, "share"},
      {api::Route::Plan, "plan"},
      {api::Route::UploadBatch, "upload/batch"},
      {api::Route::UploadInit, "upload/init"},
      {api::Route::UploadPart, "upload/part"},
      {api::Route::UploadComplete, "upload/complete"},
      {api::Route::UploadDone, "upload/done"},
      {api::Route::Manifest, "manifest"},
      {api::Route::DownloadBatch, "download/batch"},
      {api::Route::Download, "download"},
      {api::Route::DownloadDone, "download/done"},
      {api::Route::Ls, "ls"},
      {api::Route::Sent, "sent"},
      {api::Route::Cli, "cli"},
      {api::Route::Builds, "builds"},
  };
  // A route added to kRoutes without a line in the table above fails here, so the table has to
  // grow with it.
  ASSERT_EQ(std::size(names), api::kRoutes.size());
  for (const auto& [r, name] : names) {
    EXPECT_EQ(api::routeName(r), name);
    EXPECT_EQ(api::routeByName(name), r) << name;
  }
  // The lookup is exact: a prefix, another case, a trailing slash or the full request path finds
  // nothing.
  for (const char* other : {"", "*", "upload", "Share", "upload/part/", "/api/share"})
    EXPECT_FALSE(api::routeByName(other)) << other;
  EXPECT_EQ(api::routeMethod(api::Route::UploadPart), "PUT");
  EXPECT_EQ(api::routeMethod(api::Route::Manifest), "GET");
  EXPECT_EQ(api::routeMethod(api::Route::DownloadDone), "POST");
  // These are the routes the update command requests, and it sends no token with them.
  EXPECT_FALSE(api::routeSpec(api::Route::Cli).token);
  EXPECT_FALSE(api::routeSpec(api::Route::Builds).token);
  EXPECT_TRUE(api::routeSpec(api::Route::Share).token);
}

TEST(ApiRoutes, TargetsEscapeTheirQueryValues) {
  using api::Route;
  using api::target;
  // Routes without arguments give fixed text. Where there are arguments, they fill the path or the
  // query in the order given.
  EXPECT_EQ(target<Route::Share>().path, "/api/share");
  EXPECT_EQ(target<Route::Plan>().path, "/api/plan");
  EXPECT_EQ(target<Route::UploadBatch>().path, "/api/upload/batch");
  EXPECT_EQ(target<Route::UploadInit>().path, "/api/upload/init");
  EXPECT_EQ(target<Route::UploadPart>("u-1", "12").path, "/api/upload/u-1/part/12");
  EXPECT_EQ(target<Route::UploadComplete>("u-1").path, "/api/upload/u-1/complete");
  EXPECT_EQ(target<Route::UploadDone>().path, "/api/upload/done");
  EXPECT_EQ(target<Route::DownloadDone>().path, "/api/download/done");
  // In a query a space becomes "+" and a slash "%2F". The box is the first argument here, whereas
  // both download routes and ls have "out" built in.
  EXPECT_EQ(target<Route::Manifest>("out", "my data/2024").path,
            "/api/manifest?box=out&path=my+data%2F2024");
  // An empty path keeps its key, so the query has the same shape for the whole box.
  EXPECT_EQ(target<Route::Manifest>("in", "").path, "/api/manifest?box=in&path=");
  EXPECT_EQ(target<Route::DownloadBatch>().path, "/api/download/batch?box=out");
  EXPECT_EQ(target<Route::Download>("a&b=c/ü").path,
            "/api/download?box=out&path=a%26b%3Dc%2F%C3%BC");
  // Same query form as the manifest, with only the path left to the caller.
  EXPECT_EQ(target<Route::Ls>("x y").path, "/api/ls?box=out&path=x+y");
  EXPECT_EQ(target<Route::Sent>("x/y").path, "/api/sent?path=x%2Fy");
  EXPECT_EQ(target<Route::Cli>().path, "/api/cli");
  EXPECT_EQ(target<Route::Builds>("quorvel-linux-amd64").path, "/builds/quorvel-linux-amd64");
  // The target also carries its route, which the pattern test below uses to pick the expression.
  EXPECT_EQ(target<Route::Sent>("€").route, Route::Sent);
  EXPECT_EQ(api::kBuildsPrefix, "/builds/");
}

// The local bridge matches request paths with routePattern: each route's
// expression must take what the client sends on that route, hand back its
// values in order, and refuse paths of another shape.
TEST(ApiRoutes, PatternsMatchWhatTheClientSends) {
  using api::Route;
  struct Case {
    const char* name;
    api::Target sent;
    std::vector<std::string> groups;
  };
  // Groups are compared with the raw arguments, so these cases also fix that ids and build names
  // stand unescaped in the path. Manifest and download expect no groups because their values
  // travel in the query. A build name may contain a slash; an upload id may not, as the refused
  // paths show.
  const Case cases[] = {
      {"share", api::target<Route::Share>(), {}},
      {"part", api::target<Route::UploadPart>("u-ダ €", "7"), {"u-ダ €", "7"}},
      {"complete", api::target<Route::UploadComplete>("Ж-1"), {"Ж-1"}},
      {"manifest", api::target<Route::Manifest>("in", "a/b"), {}},
      {"download", api::target<Route::Download>("данные/файл 🙂.txt"), {}},
      {"build", api::target<Route::Builds>("dir/quorvel.exe"), {"dir/quorvel.exe"}},
  };
  for (const Case& c : cases) {
    // The pattern covers the path alone. Without a "?" find gives npos, and substr then keeps the
    // whole string.
    const std::string path = c.sent.path.substr(0, c.sent.path.find('?'));
    const std::regex re(api::routePattern(c.sent.route));
    // The match refers into path, so path has to be a named string that lives as long as m.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(path, m, re)) << c.name << ": " << path;
    // m[0] is the whole match, hence one more than the expected groups; the values start at m[1].
    ASSERT_EQ(m.size(), c.groups.size() + 1) << c.name;
    for (size_t i = 0; i < c.groups.size(); ++i) EXPECT_EQ(m[i + 1], c.groups[i]) << c.name;
  }
  // In order: a part that is no number, an id with a slash, an empty id, a trailing slash, an
  // extra segment and an empty build name.
  const std::pair<Route, const char*> refused[] = {
      {Route::UploadPart, "/api/upload/u-1/part/x"},
      {Route::UploadPart, "/api/upload/a/b/part/1"},
      {Route::UploadPart, "/api/upload//part/1"},
      {Route::UploadComplete, "/api/upload/u-1/complete/"},
      {Route::Share, "/api/share/x"},
      {Route::Builds, "/builds/"},
  };
  // regex_match has to cover the entire path, which is why a trailing slash alone is enough for a
  // refusal. A temporary string works here because no match results are kept.
  for (const auto& [r, path] : refused)
    EXPECT_FALSE(std::regex_match(std::string(path), std::regex(api::routePattern(r)))) << path;
}

}  // namespace
}  // namespace qv

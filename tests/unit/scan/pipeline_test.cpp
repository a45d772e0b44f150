// The scheduler and the clip analysis against real footage, real ffprobe/ffmpeg, a real
// catalogue file and the model-server stand-in.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <future>
#include <thread>

#include "error_of.hpp"
#include "footage.hpp"
#include "harness.hpp"
#include "model_server.hpp"
#include "reelwright/scan/analysis.hpp"
#include "reelwright/catalog.hpp"
#include "reelwright/base/clock.hpp"
#include "reelwright/storage/media.hpp"
#include "reelwright/scan/pipeline.hpp"
#include "reelwright/base/text.hpp"
#include "reelwright/storage/exif_reader.hpp"
#include "scoped_env.hpp"

namespace reelwright {
namespace {

using rwtest::error_of;
using testing::Footage;
using testing::footage;
using testing::MediaWorkspace;
using testing::ModelServer;
namespace fs = std::filesystem;

TEST(PipelineLimits, ProfilesFollowProcessorsGraphicsMemoryAndShares) {
  struct Case {
    const char* mode;
    unsigned cpus;
    long gpu_mb;
    bool share;
    int readers, ai, capacity;
  };
  const Case cases[] = {
      {"maximum", 16, 24000, false, 4, 2, 10},
      {"maximum", 16, 8000, false, 4, 1, 9},
      {"maximum", 16, 8000, true, 2, 1, 5},
      {"maximum", 16, 24000, true, 2, 2, 6},
      {"balanced", 16, 0, false, 2, 1, 5},
      {"background", 16, 24000, false, 1, 1, 1},
      {"maximum", 1, 24000, false, 1, 2, 1},  // one processor thread: one task at a time
      {"bogus", 16, 0, false, 2, 1, 5},       // unknown modes mean balanced
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.cpus));
    Limits l = pipeline_limits(c.mode, c.cpus, c.gpu_mb, c.share);
    EXPECT_EQ(l.readers, c.readers);
    EXPECT_EQ(l.ai_workers, c.ai);
    EXPECT_EQ(l.capacity, c.capacity);
  }
}

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    ModelServer::shared().reset();
    fs::create_directories(root_);
    catalogue_ = std::make_unique<Catalogue>(ws_.data());
  }
  // A set-up that failed (no model runtime) leaves no catalogue to wait for.
  void TearDown() override {
    if (catalogue_) wait_worker();
  }

  // Copies generated footage below the root (padded with `pad` zero bytes so that copies of
  // one kind differ in size) and registers it as a pending clip with its real source key.
  std::string add(const std::string& relative, Footage kind, int pad = 0, const std::string& extra_sql = "") {
    fs::path file = root_ / relative;
    fs::create_directories(file.parent_path());
    fs::copy_file(footage(kind), file, fs::copy_options::overwrite_existing);
    if (pad > 0) std::ofstream(file, std::ios::app | std::ios::binary) << std::string(pad, '\0');
    return register_file(relative, extra_sql);
  }
  std::string register_file(const std::string& relative, const std::string& extra_sql = "") {
    fs::path file = root_ / relative;
    auto [key, facts] = media::fingerprint(file);
    std::string id = key.substr(0, 20);
    auto db = catalogue_->connect();
    db.run("INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, "
           "fingerprint, source_key, updated) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
           id, file.string(), root_.string(), relative, file.filename().string(),
           relative.substr(0, relative.find('/')), static_cast<std::int64_t>(facts.size), facts.modified_ns,
           key, key);
    if (!extra_sql.empty()) db.run("UPDATE clips SET " + extra_sql + " WHERE id=?", id);
    ids_.push_back(id);
    return id;
  }
  // A sample scan of every added clip, ready to analyse, in `mode`.
  void start(const std::string& mode = "balanced", const std::string& state = "running") {
    catalogue_->set_performance_mode(mode);
    std::lock_guard guard(catalogue_->lock);
    catalogue_->job = Json{{"state", state}, {"root", root_.string()}, {"limit", 500},
                           {"index", 0},     {"full", false},           {"stage", "analysis"},
                           {"started", 1700000000.25}, {"total", ids_.size()}, {"done", 0},
                           {"errors", 0},    {"reused", 0},             {"skipped", 0},
                           {"ids", ids_}};
    catalogue_->persist_job();
  }
  // Replaces ffprobe with one that, for paths matching the shell `pattern`, runs `reached`
  // and waits until `release` exists before probing.
  void gate_probe(const std::string& pattern, const std::string& reached, const fs::path& release) {
    fs::remove(ws_.bin() / "ffprobe");
    testing::write_script(ws_.bin() / "ffprobe",
                          "#!/bin/sh\ncase \"$*\" in " + pattern + ") " + reached + "; while [ ! -e '" +
                              release.string() + "' ]; do sleep 0.02; done;; esac\nexec '" +
                              MediaWorkspace::system_tool("ffprobe").string() + "' \"$@\"\n");
  }
  Json job() { return catalogue_->job_snapshot(); }
  Json stored_job() {
    return catalogue_->connect().scalar("SELECT value FROM settings WHERE key='job'").parse_json();
  }
  Json row(const std::string& id) {
    auto db = catalogue_->connect();
    auto r = db.one("SELECT c.*, t.state AS task_state, t.attempts, t.error AS task_error, "
                    "(SELECT length(vector) FROM clip_vectors v WHERE v.clip_id = c.id) AS vector_bytes FROM clips c "
                    "LEFT JOIN scan_tasks t ON t.clip_id=c.id WHERE c.id=?", id);
    Json out = Json::object();
    for (std::size_t i = 0; i < r->size(); ++i) out[r->names()[i]] = (*r)[i].json();
    return out;
  }
  std::int64_t count(const std::string& sql) { return catalogue_->connect().scalar(sql).integer(); }
  void pause_worker_until(std::shared_future<void> ended);
  // Waits for the scan worker to end.
  void wait_worker() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (catalogue_->scan_worker_alive() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(catalogue_->scan_worker_alive());
  }
  template <class F>
  void wait_for(F&& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!condition() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(condition());
  }

  MediaWorkspace ws_;
  fs::path root_ = ws_.root() / "footage";
  std::unique_ptr<Catalogue> catalogue_;
  std::vector<std::string> ids_;
};

TEST_F(Pipeline, TaskTableBelongsToItsRunAndInterruptedTasksReturn) {
  for (int i = 0; i < 4; ++i) ids_.push_back("c" + std::to_string(i));
  {
    auto db = catalogue_->connect();
    for (int i = 0; i < 4; ++i)
      db.run("INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, "
             "fingerprint, updated, media_category) VALUES(?, ?, '/r', ?, ?, 'x', 1, 1, 'f', 1, ?)",
             ids_[i], "/r/x/" + ids_[i] + ".mov", "x/" + ids_[i] + ".mov", ids_[i] + ".mov",
             i == 2 ? "finished" : "");
  }
  ids_.push_back("gone");  // no clip row: left out
  start();
  {
    std::lock_guard guard(catalogue_->lock);
    catalogue_->job["index"] = 1;  // the first was settled before
  }
  catalogue_->_init_scan_tasks();
  auto tasks = [&] {
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t, std::string>> out;
    for (const auto& r : catalogue_->connect().query("SELECT clip_id, seq, priority, state FROM scan_tasks ORDER BY seq"))
      out.emplace_back(r[0].text(), r[1].integer(), r[2].integer(), r[3].text());
    return out;
  };
  using T = std::tuple<std::string, std::int64_t, std::int64_t, std::string>;
  EXPECT_EQ(tasks(), (std::vector<T>{{"c1", 0, 0, "queued"}, {"c2", 1, 10, "queued"}, {"c3", 2, 0, "queued"}}));

  {
    auto db = catalogue_->connect();
    db.run("UPDATE scan_tasks SET state='active' WHERE clip_id IN ('c1','c2')");
    db.run("UPDATE scan_tasks SET attempts=1 WHERE clip_id='c2'");
    db.run("UPDATE scan_tasks SET state='done' WHERE clip_id='c3'");
  }
  catalogue_->_init_scan_tasks();  // same run: kept, running tasks go back
  EXPECT_EQ(tasks(), (std::vector<T>{{"c1", 0, 0, "queued"}, {"c2", 1, 10, "deferred"}, {"c3", 2, 0, "done"}}));

  {
    std::lock_guard guard(catalogue_->lock);
    catalogue_->job["started"] = 1700000001.5;  // another scan
  }
  catalogue_->_init_scan_tasks();
  EXPECT_EQ(std::get<3>(tasks()[2]), "queued");
}

TEST_F(Pipeline, SettlingCountsEachOutcomeOnceInTheSameTransactionAsTheJob) {
  {
    auto db = catalogue_->connect();
    for (const char* id : {"a", "b", "c", "d"}) {
      db.run("INSERT INTO clips(id, path, root, relative_path, filename, location, size, modified_ns, "
             "fingerprint, updated) VALUES(?, '/r/x.mov', '/r', 'x.mov', 'x.mov', 'x', 1, 1, 'f', 1)", id);
      db.run("INSERT INTO scan_tasks(clip_id, seq, state) VALUES(?, 0, 'active')", id);
    }
  }
  start();
  std::string long_error;
  for (int i = 0; i < 2000; ++i) long_error += "é";
  catalogue_->_settle_tasks({{"a", "done", "", false},
                             {"b", "error", long_error, false},
                             {"c", "skipped", "", true},
                             {"a", "error", "again", false},  // already final: ignored
                             {"missing", "done", "", false}});
  catalogue_->_settle_task("d", "reused");
  for (const Json& j : {job(), stored_job()}) {
    EXPECT_EQ(j["index"], 4);
    EXPECT_EQ(j["done"], 1);
    EXPECT_EQ(j["errors"], 1);
    EXPECT_EQ(j["skipped"], 1);
    EXPECT_EQ(j["reused"], 1);
    EXPECT_EQ(j["duplicates"], 1);
  }
  Json b = row("b");
  EXPECT_EQ(b["status"], "error");
  EXPECT_EQ(text::length(b["error"].get<std::string>()), TASK_ERROR_LIMIT);
  EXPECT_EQ(row("a")["task_state"], "done");
  Json perf = catalogue_->performance();
  EXPECT_EQ(perf["session_completed"], 4);
  EXPECT_EQ(perf["outcomes"]["error"], 1);
}

TEST_F(Pipeline, ASampleScanSettlesEveryKindOfFile) {
  std::string a = add("day1/a.mp4", Footage::H264Mp4);
  std::string copy = add("day2/a-copy.mp4", Footage::H264Mp4);
  std::string hevc = add("day1/b.mov", Footage::HevcMov);
  std::string audio = add("day1/sound.mp4", Footage::AudioOnly);
  std::string empty = add("day1/empty.mp4", Footage::Empty);
  std::string ready = add("day1/old.mp4", Footage::H264Mp4, 5, "status='ready', ai='{\"title\":\"Old\"}'");
  std::string excluded = add("day1/hidden.mp4", Footage::H264Mp4, 9, "scan_excluded=1");
  std::string vanished = add("day1/gone.mp4", Footage::H264Mp4, 11);
  fs::remove(root_ / "day1/gone.mp4");  // deleted between discovery and analysis
  start("balanced");
  catalogue_->_process();

  Json j = job();
  EXPECT_EQ(j["state"], "complete");
  EXPECT_EQ(j["message"], ATTENTION_MESSAGE);
  EXPECT_EQ(j["index"], 8);
  EXPECT_EQ(j["done"], 2);
  EXPECT_EQ(j["reused"], 1);
  EXPECT_EQ(j["errors"], 2);  // the empty file and the vanished one
  EXPECT_EQ(j["skipped"], 3);  // the copy, the audio-only file, the excluded file
  EXPECT_EQ(j["duplicates"], 1);
  EXPECT_EQ(j, stored_job());

  // The two copies never run side by side: whichever was analysed first is kept.
  std::string kept = row(a)["status"] == "ready" ? a : copy;
  std::string linked = kept == a ? copy : a;
  for (const auto& id : {kept, hevc}) {
    Json r = row(id);
    EXPECT_EQ(r["status"], "ready") << r.dump();
    EXPECT_EQ(Json::parse(r["frame_times"].get<std::string>()).size(), 5u);
    EXPECT_GT(r["vector_bytes"], 0);
    EXPECT_EQ(r["sample_hash"].get<std::string>().size(), 64u);
    EXPECT_GT(r["seconds"].get<double>(), 0);
    EXPECT_EQ(r["task_state"], "done");
  }
  Json c = row(linked);
  EXPECT_EQ(c["duplicate_of"], kept);
  EXPECT_EQ(c["task_state"], "skipped");
  EXPECT_EQ(c["archived"], 1);
  Json s = row(audio);
  EXPECT_EQ(s["error"], NO_VIDEO_EXCLUDED);
  EXPECT_EQ(s["scan_excluded"], 1);
  EXPECT_EQ(s["archived"], 1);
  EXPECT_EQ(row(empty)["status"], "error");
  EXPECT_FALSE(row(empty)["error"].get<std::string>().empty());
  EXPECT_EQ(row(vanished)["status"], "error");
  EXPECT_EQ(row(ready)["task_state"], "reused");
  EXPECT_EQ(row(excluded)["task_state"], "skipped");

  Json report = catalogue_->performance_report();
  EXPECT_EQ(report["performance"]["session_completed"], 8);
  EXPECT_EQ(report["performance"]["active_mode"], "balanced");
  EXPECT_GT(report["performance"]["stage_seconds"]["Describing visible content"].get<double>(), 0);
  EXPECT_EQ(catalogue_->connect().scalar("SELECT value FROM settings WHERE key='last_performance_report'").parse_json(),
            report);
}

TEST_F(Pipeline, LostModelServerPausesTheScanAndResumeFinishesIt) {
  add("day1/a.mp4", Footage::H264Mp4);
  add("day1/b.mp4", Footage::H264Mp4, 3);
  add("day1/c.mp4", Footage::H264Mp4, 6);
  ModelServer::shared().fault({{"path", "/api/generate"}, {"kind", "drop"}});
  start("background");
  catalogue_->_process();
  Json j = job();
  EXPECT_EQ(j["state"], "paused");
  std::string message = j["message"];
  EXPECT_EQ(message.rfind("Scan paused: Local AI", 0), 0u) << message;
  EXPECT_TRUE(message.ends_with(" Reconnect the source or local AI, then resume.")) << message;
  EXPECT_EQ(j["errors"], 0);
  EXPECT_EQ(count("SELECT count(*) FROM scan_tasks WHERE state='queued'"), 3);
  EXPECT_TRUE(catalogue_->can_resume());

  ModelServer::shared().reset();
  catalogue_->resume();
  wait_worker();
  EXPECT_EQ(job()["state"], "complete");
  EXPECT_EQ(job()["done"], 3);
  EXPECT_EQ(job()["message"], COMPLETE_MESSAGE);
}

// A probe that reports a time-out for the file named "slow" the given number of times, then
// behaves. A first time-out is deferred behind the queue and retried once; a second one
// settles the clip as an error, so a clip that always times out cannot keep the scan going.
struct TimeoutCase {
  const char* name;
  int time_outs;
  const char* status;
};

class PipelineTimeouts : public Pipeline, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(PipelineTimeouts, AFirstTimeoutIsDeferredAndASecondSettlesAsAnError) {
  const TimeoutCase& c = GetParam();
  fs::path counter = ws_.root() / "time-outs";
  fs::remove(ws_.bin() / "ffprobe");
  testing::write_script(ws_.bin() / "ffprobe",
                        "#!/bin/sh\ncase \"$*\" in *slow*) n=$(cat '" + counter.string() +
                            "' 2>/dev/null || echo 0); if [ \"$n\" -lt " + std::to_string(c.time_outs) +
                            " ]; then echo $((n+1)) > '" + counter.string() +
                            "'; echo 'Connection timed out' >&2; exit 1; fi;; esac\nexec '" +
                            MediaWorkspace::system_tool("ffprobe").string() + "' \"$@\"\n");
  std::string slow = add("day1/slow.mp4", Footage::H264Mp4);
  std::string next = add("day1/next.mp4", Footage::H264Mp4, 4);
  start("background");
  catalogue_->_process();

  Json j = job();
  bool failed = std::string(c.status) == "error";
  EXPECT_EQ(j["state"], "complete");
  EXPECT_EQ(j["index"], 2);
  EXPECT_EQ(j["done"], failed ? 1 : 2);
  EXPECT_EQ(j["errors"], failed ? 1 : 0);
  EXPECT_EQ(j, stored_job());
  Json s = row(slow), n = row(next);
  EXPECT_EQ(s["status"], c.status);
  EXPECT_EQ(s["task_state"], c.status == std::string("ready") ? "done" : "error");
  EXPECT_EQ(s["attempts"], 1);
  EXPECT_EQ(n["status"], "ready");
  // Two attempts at most, whatever the probe keeps saying.
  std::ifstream in(counter);
  int asked = 0;
  in >> asked;
  EXPECT_EQ(asked, std::min(c.time_outs, 2));
  if (failed) {
    EXPECT_NE(s["error"].get<std::string>().find("timed out"), std::string::npos) << s.dump();
  } else {
    EXPECT_GT(s["updated"].get<double>(), n["updated"].get<double>());  // ran after the queue
  }
}

INSTANTIATE_TEST_SUITE_P(Pipeline, PipelineTimeouts,
                         ::testing::Values(TimeoutCase{"Once", 1, "ready"}, TimeoutCase{"Always", 1000, "error"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pipeline, GarbageFromTheModelFailsOneClipAndRetryQueuesItAgain) {
  std::string bad = add("day1/a.mp4", Footage::H264Mp4);
  add("day1/b.mp4", Footage::H264Mp4, 2);
  ModelServer::shared().fault({{"path", "/api/generate"}, {"kind", "invalid_json"}, {"count", 1}});
  start("background");
  catalogue_->_process();
  EXPECT_EQ(job()["state"], "complete");
  EXPECT_EQ(job()["errors"], 1);
  EXPECT_EQ(job()["done"], 1);
  EXPECT_EQ(row(bad)["status"], "error");

  EXPECT_EQ(catalogue_->resume(true)["queued"], 1);
  EXPECT_EQ(job()["state"], "paused");
  EXPECT_EQ(job()["errors"], 0);
  EXPECT_EQ(job()["index"], 1);
  EXPECT_EQ(error_of([&] { catalogue_->resume(true); }), analysis::NOTHING_TO_RETRY);
  catalogue_->resume();
  wait_worker();
  EXPECT_EQ(job()["state"], "complete");
  EXPECT_EQ(job()["done"], 2);
  EXPECT_EQ(job()["index"], 2);
  EXPECT_EQ(row(bad)["status"], "ready");
}

TEST_F(Pipeline, PauseStopsBetweenTasksAndResumeRunsOnlyWhatIsLeft) {
  for (int i = 0; i < 4; ++i) add("day1/c" + std::to_string(i) + ".mp4", Footage::H264Mp4, i);
  // The probe of the second clip waits at a gate, so the pause arrives while exactly that
  // task is in flight however slow the machine is.
  fs::path started = ws_.root() / "gate-reached", release = ws_.root() / "gate-open";
  gate_probe("*c1.mp4*", "touch '" + started.string() + "'", release);
  start("background", "paused");
  EXPECT_EQ(error_of([&] { catalogue_->pause(); }), analysis::NOTHING_TO_PAUSE);
  catalogue_->resume();
  EXPECT_EQ(error_of([&] { catalogue_->resume(); }), analysis::WAIT_FOR_WORKER);
  wait_for([&] { return fs::exists(started); });
  catalogue_->pause();
  EXPECT_EQ(job()["state"], "pausing");
  EXPECT_EQ(error_of([&] { catalogue_->pause(); }), analysis::NOTHING_TO_PAUSE);
  rwtest::write_file(release, "");
  wait_worker();
  Json j = job();
  EXPECT_EQ(j["state"], "paused");
  EXPECT_EQ(j["message"], PAUSED_MESSAGE);
  // Nothing new started; the task in flight stopped at its source read, which sees the
  // pause, and went back to the queue with the two that never started.
  EXPECT_EQ(j["index"], 1);
  EXPECT_EQ(j["done"], 1);
  EXPECT_EQ(count("SELECT count(*) FROM scan_tasks WHERE state='queued'"), 3);

  catalogue_->resume();
  wait_worker();
  EXPECT_EQ(job()["state"], "complete");
  EXPECT_EQ(job()["done"], 4);
  EXPECT_EQ(job()["index"], 4);
}

TEST_F(Pipeline, TasksRunInAttemptsPriorityAndQueueOrderWhateverTheirState) {
  std::vector<std::string> clips;
  for (int i = 0; i < 5; ++i) clips.push_back(add("day1/c" + std::to_string(i) + ".mp4", Footage::H264Mp4, i));
  start("background");
  catalogue_->_init_scan_tasks();
  // (state, attempts, priority, seq) per clip. A deferred task waits for the queue however
  // early it sorts; a queued task that failed once comes after the first attempts.
  const std::tuple<const char*, int, int, int> tasks[] = {
      {"queued", 0, 10, 0}, {"queued", 1, 0, 1}, {"queued", 0, 0, 2}, {"queued", 0, 0, 3}, {"deferred", 1, 0, -1}};
  {
    auto db = catalogue_->connect();
    for (std::size_t i = 0; i < clips.size(); ++i) {
      const auto& [state, attempts, priority, seq] = tasks[i];
      db.run("UPDATE scan_tasks SET state=?, attempts=?, priority=?, seq=? WHERE clip_id=?", state, attempts,
             priority, seq, clips[i]);
    }
  }
  catalogue_->_process();
  EXPECT_EQ(job()["done"], 5);
  std::vector<std::string> order;
  for (const auto& r : catalogue_->connect().query("SELECT id FROM clips ORDER BY updated")) order.push_back(r[0].text());
  EXPECT_EQ(order, (std::vector<std::string>{clips[2], clips[3], clips[0], clips[1], clips[4]}));
}

// Tasks that finish close together are settled in one commit, which waits up to a quarter of
// a second for more. A pause ends the scan without waiting: the tasks that were running when
// it came (their clips already hashed, so they finish) and the clips that failed at once are
// all counted, and none is left running.
TEST_F(Pipeline, APauseCommitsTheTasksThatFinishedTogetherBeforeTheScanStops) {
  const int readers = pipeline_limits("balanced", std::thread::hardware_concurrency(), 0, false).readers;
  for (int i = 0; i < readers; ++i)
    add("day1/gate" + std::to_string(i) + ".mp4", Footage::H264Mp4, i, "sample_hash='" + std::string(64, 'a' + i) + "'");
  for (int i = 0; i < 3; ++i) {
    add("day2/gone" + std::to_string(i) + ".mp4", Footage::H264Mp4, 10 + i);
    fs::remove(root_ / ("day2/gone" + std::to_string(i) + ".mp4"));  // each fails at once
  }
  fs::path reached = ws_.root() / "gates-reached", release = ws_.root() / "gate-open";
  gate_probe("*gate*", "echo x >> '" + reached.string() + "'", release);
  auto lines = [&] {
    std::ifstream in(reached);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  start("balanced", "paused");
  catalogue_->resume();
  wait_for([&] { return lines() == readers; });
  wait_for([&] { return count("SELECT count(*) FROM clips WHERE status='error'") == 3; });
  catalogue_->pause();
  rwtest::write_file(release, "");
  wait_worker();

  Json j = job();
  EXPECT_EQ(j["state"], "paused");
  EXPECT_EQ(j, stored_job());
  EXPECT_EQ(count("SELECT count(*) FROM scan_tasks WHERE state='active'"), 0);
  EXPECT_EQ(j["index"], readers + 3);
  EXPECT_EQ(j["done"], readers);
  EXPECT_EQ(j["errors"], 3);
  EXPECT_EQ(count("SELECT count(*) FROM scan_tasks WHERE state='done'"), readers);
  EXPECT_EQ(catalogue_->performance()["session_completed"], readers + 3);
}

TEST_F(Pipeline, ASourceFolderThatDisappearsPausesAndNothingCataloguedIsLost) {
  for (int i = 0; i < 3; ++i) add("day1/c" + std::to_string(i) + ".mp4", Footage::H264Mp4, i);
  ModelServer::shared().fault({{"path", "/api/generate"}, {"kind", "delay"}, {"delay_ms", 200}});
  start("background", "paused");
  catalogue_->resume();
  wait_for([&] { return job().value("done", 0) >= 1; });
  fs::path away = ws_.root() / "unplugged";
  fs::rename(root_, away);
  wait_worker();
  Json j = job();
  EXPECT_EQ(j["state"], "paused");
  EXPECT_EQ(j["message"].get<std::string>().rfind("Scan paused: ", 0), 0u) << j.dump();
  EXPECT_EQ(j["errors"], 0);
  int done = j["done"];
  EXPECT_EQ(count("SELECT count(*) FROM clips WHERE status='ready'"), done);

  fs::rename(away, root_);
  catalogue_->resume();
  wait_worker();
  EXPECT_EQ(job()["state"], "complete");
  EXPECT_EQ(job()["done"], 3);
  EXPECT_EQ(count("SELECT count(*) FROM clips WHERE status='ready' AND archived=0"), 3);
}

TEST_F(Pipeline, CanResumeFollowsTheJobState) {
  struct Case {
    Json job;
    bool expected;
  };
  const Case cases[] = {
      {{{"state", "paused"}, {"ids", {"a"}}}, true},
      {{{"state", "review"}, {"full", true}}, true},
      {{{"state", "paused"}}, false},  // neither ids nor full
      {{{"state", "interrupted"}, {"ids", {"a"}}}, false},
      {{{"state", "complete"}, {"ids", {"a"}}}, false},
      {{{"state", "cancelled"}, {"full", true}, {"stage", "discovery"}}, true},
      {{{"state", "cancelled"}, {"ids", {"a"}}, {"stage", "analysis"}, {"index", 1}, {"total", 2}}, true},
      {{{"state", "cancelled"}, {"ids", {"a"}}, {"stage", "analysis"}, {"index", 2}, {"total", 2}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job.dump());
    {
      std::lock_guard guard(catalogue_->lock);
      catalogue_->job = c.job;
    }
    EXPECT_EQ(catalogue_->can_resume(), c.expected);
  }
  EXPECT_EQ(error_of([&] { catalogue_->resume(); }), analysis::NOTHING_TO_RESUME);
}

// A scan whose worker records its pause and then stays until `ended` is ready, as one that
// still has its report or its connection to close does.
void Pipeline::pause_worker_until(std::shared_future<void> ended) {
  add("day1/a.mp4", Footage::H264Mp4);
  start("background");
  {
    std::lock_guard guard(catalogue_->lock);
    catalogue_->start_worker([this, ended] {
      catalogue_->update_job({{"state", "paused"}, {"message", PAUSED_MESSAGE}});
      ended.wait();
    });
  }
  wait_for([&] { return job()["state"] == "paused"; });
}

// A worker records its pause and only then ends (its report, its connection). From the
// moment "paused" shows, Resume is offered, and a Resume in that moment waits for the worker
// instead of refusing.
TEST_F(Pipeline, ResumeIsOfferedOnceThePauseShowsAndWaitsForTheEndingWorker) {
  std::promise<void> release;
  pause_worker_until(release.get_future().share());
  ASSERT_TRUE(catalogue_->scan_worker_alive());
  EXPECT_TRUE(catalogue_->can_resume());
  EXPECT_EQ(catalogue_->state_records()["can_resume"], true);
  // The state view says the worker is still there, so the page offers its next step after it.
  EXPECT_EQ(catalogue_->state_records()["worker_active"], true);

  auto resumed = std::async(std::launch::async, [&] { return error_of([&] { catalogue_->resume(); }); });
  EXPECT_EQ(resumed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "resumed before the paused worker ended";
  release.set_value();
  EXPECT_EQ(resumed.get(), "");
  wait_worker();
  EXPECT_EQ(job()["state"], "complete");
  EXPECT_EQ(catalogue_->state_records()["worker_active"], false);
  EXPECT_EQ(job()["done"], 1);
}

// A paused worker that does not end (a listing held up by a share that stopped answering)
// does not hold the Resume request for ever: after a while it is refused as before.
TEST_F(Pipeline, AResumeRefusesAPausedWorkerThatDoesNotEnd) {
  std::promise<void> release;
  pause_worker_until(release.get_future().share());
  EXPECT_EQ(error_of([&] { catalogue_->resume(); }), analysis::WAIT_FOR_WORKER);
  release.set_value();
  wait_worker();
  EXPECT_EQ(job()["state"], "paused");
}

// ---- process_clip -------------------------------------------------------------------------

TEST_F(Pipeline, AChangedFileFailsBeforeAnyColumnIsWritten) {
  std::string id = add("day1/a.mp4", Footage::H264Mp4);
  fs::last_write_time(root_ / "day1/a.mp4", fs::last_write_time(root_ / "day1/a.mp4") + std::chrono::seconds(3));
  Json before = row(id);
  EXPECT_EQ(error_of([&] { catalogue_->process_clip(before); }), analysis::CHANGED_AFTER_DISCOVERY);
  EXPECT_EQ(row(id), before);
}

TEST_F(Pipeline, GraphicsCheckDecidesWhatASuspectedAnimationBecomes) {
  struct Case {
    const char* answer;
    bool analysed;
    const char* category;
  };
  const Case cases[] = {
      {"graphics_only", false, "other"},
      {"live_action", true, "camera"},
      {"uncertain", true, "unknown"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    ModelServer::shared().reset();
    // The first generate request is the graphics question; the description says "other" so
    // that only the graphics answer can overrule it.
    ModelServer::shared().fault({{"path", "/api/generate"}, {"kind", "response"}, {"count", 1},
                                 {"response", {{"classification", c.answer}, {"evidence", "Flat shapes"}}}});
    ModelServer::shared().fault({{"path", "/api/generate"}, {"kind", "merge"}, {"count", 1},
                                 {"fields", {{"media_category", "other"}}}});
    std::string id = add("gfx" + std::to_string(n) + "/Logo animation.mp4", Footage::H264Mp4, n);
    ++n;
    EXPECT_EQ(catalogue_->process_clip(row(id)), c.analysed);
    Json r = row(id);
    EXPECT_EQ(r["media_category"], c.category);
    Json ai = Json::parse(r["ai"].get<std::string>());
    if (!c.analysed) {
      EXPECT_EQ(ai["title"], "Logo animation");
      EXPECT_EQ(ai["description"], "Flat shapes");
      EXPECT_EQ(r["archived"], 1);
      EXPECT_EQ(r["scan_excluded"], 1);
    } else {
      EXPECT_EQ(r["status"], "ready");
      EXPECT_EQ(ai["media_category"], c.category);
      EXPECT_EQ(ai["category_reason"], "Flat shapes");
    }
  }
}

TEST_F(Pipeline, DurationLimitHidesALongClipUnlessItWasIncluded) {
  std::string hidden = add("day1/a.mp4", Footage::H264Mp4);
  std::string kept = add("day1/b.mp4", Footage::H264Mp4, 1, "scan_choice=1");
  start();
  catalogue_->update_job({{"review_rules", {{"max_duration", 2}}}});
  EXPECT_FALSE(catalogue_->process_clip(row(hidden)));
  Json h = row(hidden);
  EXPECT_EQ(h["archived"], 1);
  EXPECT_EQ(h["scan_excluded"], 1);
  EXPECT_FALSE(h["metadata"].is_null());
  EXPECT_TRUE(h["frame_times"].is_null());
  EXPECT_TRUE(catalogue_->process_clip(row(kept)));
}

TEST_F(Pipeline, AFinishedVideoTakesItsStillsFromTheOverview) {
  std::string id = add("day1/final.mp4", Footage::H264Mp4, 0, "media_category='finished'");
  EXPECT_TRUE(catalogue_->process_clip(row(id)));
  Json r = row(id);
  Json metadata = Json::parse(r["metadata"].get<std::string>());
  auto overview = media::overview_times(metadata["duration"].get<double>());
  Json expected = Json::array();
  for (int i : {0, 3, 6, 8, 11}) expected.push_back(std::round(overview[i] * 1000) / 1000);
  EXPECT_EQ(Json::parse(r["frame_times"].get<std::string>()), expected);
  EXPECT_EQ(Json::parse(r["ai"].get<std::string>())["summary_scope"], "Twelve visual samples");
}

// The stills are taken while ExifTool reads the camera: the stand-in ExifTool answers only
// once ffmpeg has started, so run one after the other it would fail. The stored record is the
// one a single probe gives, camera fields included, also when the stills fail.
TEST_F(Pipeline, StillsAreTakenWhileTheCameraIsReadAndTheirFailureKeepsTheRecord) {
  testing::TempFolder tools;
  fs::path gate = tools.path() / "ffmpeg-started";
  testing::write_script(tools.path() / "exiftool",
                        "#!/bin/sh\nn=0\nwhile [ ! -e '" + gate.string() +
                            "' ] && [ $n -lt 200 ]; do sleep 0.02; n=$((n+1)); done\n[ -e '" + gate.string() +
                            "' ] || exit 1\necho '[{\"IFD0:Make\":\"Sony\",\"IFD0:Model\":\"ILCE-7M3\"}]'\n");
  rwtest::ScopedEnv path("PATH", rwtest::path_with(tools.path().string()));
  struct Case {
    const char* name;
    std::string stills;  // what the ffmpeg stand-in does once it has opened the gate
    bool analysed;
  };
  const Case cases[] = {
      {"stills taken", "exec '" + MediaWorkspace::system_tool("ffmpeg").string() + "' \"$@\"", true},
      {"stills fail", "echo 'Broken stills' >&2; exit 1", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exif_reader::_clear_cache();
    fs::remove(gate);
    fs::remove(ws_.bin() / "ffmpeg");
    testing::write_script(ws_.bin() / "ffmpeg", "#!/bin/sh\ntouch '" + gate.string() + "'\n" + c.stills + "\n");
    std::string relative = "day" + std::to_string(n) + "/a.mp4";
    std::string id = add(relative, Footage::H264Mp4, n++);
    if (c.analysed)
      EXPECT_TRUE(catalogue_->process_clip(row(id)));
    else
      EXPECT_EQ(error_of([&] { catalogue_->process_clip(row(id)); }), "Broken stills");
    Json stored = Json::parse(row(id)["metadata"].get<std::string>());
    EXPECT_EQ(stored["camera_extended_reader"], "read") << stored.dump();
    EXPECT_EQ(stored.dump(), media::probe(root_ / relative, media::Seconds(12)).dump());
    EXPECT_EQ(row(id)["status"], c.analysed ? "ready" : "pending");
  }
}

TEST_F(Pipeline, AStoredDescriptionIsReusedWithoutAskingTheModel) {
  std::string id = add("day1/a.mp4", Footage::H264Mp4, 0,
                       "ai='{\"title\":\"Harbour\",\"description\":\"Boats.\",\"keywords\":[\"boat\"],"
                       "\"media_category\":\"camera\"}'");
  EXPECT_TRUE(catalogue_->process_clip(row(id)));
  for (const auto& request : ModelServer::shared().requests())
    EXPECT_NE(request.value("path", ""), "/api/generate") << request.dump();
  EXPECT_EQ(Json::parse(row(id)["ai"].get<std::string>())["title"], "Harbour");
}

TEST_F(Pipeline, StaleMetadataOfAnotherDurationDropsTheOldStills) {
  std::string id = add("day1/a.mp4", Footage::H264Mp4, 0,
                       "metadata='{\"duration\":99.0,\"sampling_version\":1}', frame_times='[1,2,3,4,5]'");
  fs::path cache = catalogue_->cache(row(id));
  fs::create_directories(cache);
  rwtest::write_file(cache / "frame-0.jpg", "stale");
  Json metadata = catalogue_->sampling_metadata(row(id), root_ / "day1/a.mp4", cache);
  EXPECT_NEAR(metadata["duration"].get<double>(), 3.0, 0.2);
  EXPECT_FALSE(fs::exists(cache / "frame-0.jpg"));
  EXPECT_EQ(row(id)["frame_times"], "[]");

  // A cache folder outside the workspace's cache is refused before anything is deleted.
  catalogue_->connect().run("UPDATE clips SET metadata='{\"duration\":99.0,\"sampling_version\":1}' WHERE id=?", id);
  EXPECT_EQ(error_of([&] { catalogue_->sampling_metadata(row(id), root_ / "day1/a.mp4", ws_.root()); }),
            analysis::INVALID_CACHE);
}

}  // namespace
}  // namespace reelwright

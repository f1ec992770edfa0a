// extract_dev_records: the development images written as records of this folder's own
// extractor, laid out as the development records are, so the accuracy bench can read
// either. Each record keeps the image size and resolution of the development record
// of the same image; each set's pair lists are copied beside its records.
// Usage: extract_dev_records <image folder> <dev record folder> <out folder> [--no-qualities]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/posix_file.h"
#include "base/usable_cores.h"
#include "base/worker_threads.h"
#include "bench/extractor/iso_record.h"
#include "bench/extractor/minutiae_extractor.h"
#include "bench/extractor/tiff_image.h"
#include "engine/fir_text.h"
#include "engine/minutiae_record.h"

namespace {

namespace fs = std::filesystem;

struct Job {
  std::string set;
  fs::path image;
  fs::path dev_record;
  fs::path out_record;
  std::size_t minutiae = 0;
  std::size_t dev_minutiae = 0;
  std::string failure;
};

// Replaces any file already at the path. The stream buffers, so the flush before the test is what
// brings out a failed write; a failed open shows there too.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw base::Error("cannot write " + path.string());
}

// Only the record's first view serves as the frame. Text that does not decode, bytes that do not
// parse and a record without views all end in the same error, so front() is reached only when a
// view exists.
engine::RecordView DevFrame(const fs::path& path) {
  std::optional<std::string> bytes = engine::DecodeFirBytes(base::ReadWholeFile(path.string()));
  std::optional<engine::MinutiaeRecord> record;
  if (bytes) record = engine::ParseMinutiaeRecord(*bytes);
  if (!record || record->views.empty()) throw base::Error(path.string() + " is not a minutiae record");
  return record->views.front();
}

// The resolution comes from the development record, not from the TIFF, so that record must be
// readable before extraction can start. Any step may throw; the counts set by then stay in the
// job, but the summary leaves failed jobs out.
void Run(Job& job, bool with_qualities) {
  engine::RecordView frame = DevFrame(job.dev_record);
  job.dev_minutiae = frame.minutiae.size();
  extractor::GreyImage image = extractor::ReadGreyTiff(job.image.string());
  std::vector<extractor::Minutia> minutiae = extractor::ExtractMinutiae(image, frame.x_resolution);
  job.minutiae = minutiae.size();
  WriteFile(job.out_record, extractor::MinutiaeFirText(minutiae, frame, with_qualities));
}

int Main(int argc, char** argv) {
  bool with_qualities = true;
  std::vector<std::string> folders;
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--no-qualities") {
      with_qualities = false;
    } else {
      // Any other argument counts as a folder, so a mistyped option given with three folders makes
      // four and ends in the usage message.
      folders.push_back(argument);
    }
  }
  if (folders.size() != 3) {
    std::fprintf(stderr, "usage: extract_dev_records <image folder> <dev record folder> <out folder> [--no-qualities]\n");
    return 2;
  }
  const fs::path images = folders[0], dev = folders[1], out = folders[2];

  std::vector<Job> jobs;
  std::vector<fs::path> sets;
  // A folder without a pairs.csv on the development side is passed over silently; only finding no
  // set at all is an error.
  for (const fs::directory_entry& entry : fs::directory_iterator(images)) {
    if (entry.is_directory() && fs::exists(dev / entry.path().filename() / "pairs.csv")) sets.push_back(entry.path());
  }
  // Directory iteration has no fixed order; sorting the sets, and the images below, keeps the job
  // order and the order of reported failures the same from run to run.
  std::sort(sets.begin(), sets.end());
  if (sets.empty()) throw base::Error("no set of " + images.string() + " has pair lists in " + dev.string());
  for (const fs::path& set_images : sets) {
    std::string set = set_images.filename().string();
    fs::create_directories(out / set);
    for (const char* list : {"pairs.csv", "pairs_impostor_all.csv"}) {
      if (fs::exists(dev / set / list)) {
        fs::copy_file(dev / set / list, out / set / list, fs::copy_options::overwrite_existing);
      }
    }
    std::vector<fs::path> tiffs;
    for (const fs::directory_entry& entry : fs::directory_iterator(set_images)) {
      if (entry.path().extension() == ".tif") tiffs.push_back(entry.path());
    }
    std::sort(tiffs.begin(), tiffs.end());
    for (const fs::path& tiff : tiffs) {
      std::string name = tiff.stem().string() + ".fir";
      // Records are paired with images by stem: 12.tif reads and writes 12.fir. A missing
      // development record is not noticed here but fails that one job in Run.
      jobs.push_back(Job{set, tiff, dev / set / name, out / set / name, 0, 0, {}});
    }
  }

  // One image at a time to each worker; a failure stays with its image.
  std::atomic<std::size_t> next{0};
  base::WorkerThreads workers;
  workers.Run(base::UsableCores(), [&](unsigned) {
    // The atomic increment gives each index to one worker, so each Job is written by a single
    // thread without a lock. The vector must not grow while the workers run, as they hold
    // references into it.
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      try {
        Run(jobs[i], with_qualities);
      } catch (const std::exception& e) {
        jobs[i].failure = e.what();
      }
    }
  });

  int failures = 0;
  std::map<std::string, std::vector<const Job*>> by_set;
  for (const Job& job : jobs) {
    if (!job.failure.empty()) {
      std::fprintf(stderr, "%s: %s\n", job.image.string().c_str(), job.failure.c_str());
      ++failures;
    } else {
      // The pointers stay valid because jobs is not changed after this point. A set gets its entry
      // with its first successful job, so a set whose images all failed has no row.
      by_set[job.set].push_back(&job);
    }
  }
  std::printf("%-14s %7s  %-22s %-22s\n", "set", "records", "minutiae mean min max", "dev records' mean min max");
  for (const auto& [set, done] : by_set) {
    // Each set here has at least one job, so the division is never by zero and least always drops
    // from SIZE_MAX to a real count. Counts of 30, 41 and 52 give mean 41.0, min 30, max 52.
    auto summary = [&](auto count_of) {
      std::size_t total = 0, least = SIZE_MAX, most = 0;
      for (const Job* job : done) {
        std::size_t n = count_of(*job);
        total += n;
        least = std::min(least, n);
        most = std::max(most, n);
      }
      char text[64];
      std::snprintf(text, sizeof text, "%5.1f %4zu %4zu", static_cast<double>(total) / done.size(), least, most);
      return std::string(text);
    };
    std::printf("%-14s %7zu  %-22s %-22s\n", set.c_str(), done.size(), summary([](const Job& j) { return j.minutiae; }).c_str(),
                summary([](const Job& j) { return j.dev_minutiae; }).c_str());
  }
  // One failed image is enough for exit status 1, although the records of the others have been
  // written; wrong usage gives 2.
  return failures == 0 ? 0 : 1;
}

}  // namespace

// Errors outside the per-image work, such as no usable set or a failed copy of a pair list, end
// here and stop the whole run.
int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "extract_dev_records: %s\n", e.what());
    return 1;
  }
}

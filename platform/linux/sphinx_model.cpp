#include "platform/linux/sphinx_model.h"

#include <fcntl.h>
#include <pocketsphinx.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace linuxbackend {
namespace fs = std::filesystem;

namespace {

using u64 = std::uint64_t;

// A regular file opened for reading, read at offsets.
class Reader {
 public:
  explicit Reader(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) size_ = static_cast<u64>(st.st_size);
  }
  ~Reader() {
    if (fd_ >= 0) ::close(fd_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Open, and its first byte can be read.
  bool ok() const {
    char c;
    return fd_ >= 0 && size_ > 0 && ::pread(fd_, &c, 1, 0) == 1;
  }
  u64 size() const { return size_; }

  bool read(u64 at, void* out, std::size_t n) const {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
      ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(at));
      if (got <= 0) return false;
      p += got;
      at += static_cast<u64>(got);
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  // Up to `n` bytes from `at`.
  std::string chunk(u64 at, std::size_t n) const {
    if (at >= size_) return {};
    std::string s(static_cast<std::size_t>(std::min<u64>(n, size_ - at)), '\0');
    return read(at, s.data(), s.size()) ? s : std::string{};
  }
  bool i32(u64 at, bool swap, std::int64_t& value) const {
    std::uint32_t v = 0;
    if (!read(at, &v, 4)) return false;
    if (swap) v = __builtin_bswap32(v);
    value = static_cast<std::int32_t>(v);
    return true;
  }

 private:
  int fd_ = -1;
  u64 size_ = 0;
};

bool positive(std::int64_t v, std::int64_t most = std::int64_t{1} << 31) {
  return v > 0 && v < most;
}

// The sphinx "s3" binary header: text lines up to "endhdr", then a byte-order word.
struct S3 {
  u64 data = 0;  // where the numbers start
  bool swap = false;
  bool checksum = false;
};

std::optional<S3> s3Header(const Reader& f) {
  std::string head = f.chunk(0, 65536);
  if (head.rfind("s3\n", 0) != 0) return std::nullopt;
  auto end = head.find("endhdr\n");
  if (end == std::string::npos) return std::nullopt;
  S3 h;
  h.checksum = head.substr(0, end).find("\nchksum0 ") != std::string::npos;
  u64 at = end + 7;
  std::uint32_t magic = 0;
  if (!f.read(at, &magic, 4)) return std::nullopt;
  if (magic == 0x11223344u) {
    h.swap = false;
  } else if (magic == 0x44332211u) {
    h.swap = true;
  } else {
    return std::nullopt;
  }
  h.data = at + 4;
  return h;
}

struct Gaussians {
  std::int64_t codebooks = 0, streams = 0, densities = 0;
};

// Means or variances: codebooks, streams, densities, the stream lengths, then
// their product in floats and a checksum when the header says so.
std::optional<Gaussians> gaussians(const fs::path& path) {
  Reader f(path);
  if (!f.ok()) return std::nullopt;
  auto h = s3Header(f);
  if (!h) return std::nullopt;
  Gaussians g;
  if (!f.i32(h->data, h->swap, g.codebooks) || !f.i32(h->data + 4, h->swap, g.streams) ||
      !f.i32(h->data + 8, h->swap, g.densities)) {
    return std::nullopt;
  }
  if (!positive(g.codebooks, 1 << 20) || !positive(g.streams, 64) ||
      !positive(g.densities, 1 << 20)) {
    return std::nullopt;
  }
  u64 at = h->data + 12;
  std::int64_t width = 0;
  for (std::int64_t s = 0; s < g.streams; ++s, at += 4) {
    std::int64_t length = 0;
    if (!f.i32(at, h->swap, length) || !positive(length, 1 << 12)) return std::nullopt;
    width += length;
  }
  std::int64_t floats = 0;
  if (!f.i32(at, h->swap, floats)) return std::nullopt;
  if (floats != g.codebooks * g.densities * width) return std::nullopt;
  u64 expected = at + 4 + 4 * static_cast<u64>(floats) + (h->checksum ? 4 : 0);
  if (f.size() != expected) return std::nullopt;
  return g;
}

// Transition matrices and mixture weights: three dimensions, their product,
// that many floats.
bool cube(const fs::path& path) {
  Reader f(path);
  if (!f.ok()) return false;
  auto h = s3Header(f);
  if (!h) return false;
  std::int64_t d[4] = {};
  for (int i = 0; i < 4; ++i) {
    if (!f.i32(h->data + 4 * static_cast<u64>(i), h->swap, d[i])) return false;
  }
  if (!positive(d[0], 1 << 20) || !positive(d[1], 1 << 12) || !positive(d[2], 1 << 20)) {
    return false;
  }
  if (d[3] != d[0] * d[1] * d[2]) return false;
  return f.size() == h->data + 16 + 4 * static_cast<u64>(d[3]) + (h->checksum ? 4 : 0);
}

struct Definition {
  std::int64_t senones = 0;
};

// The binary model definition: a header of counts, the phone names, then tables
// whose sizes follow from the counts.
std::optional<Definition> definition(const fs::path& path) {
  Reader f(path);
  if (!f.ok()) return std::nullopt;
  std::uint32_t magic = 0;
  if (!f.read(0, &magic, 4)) return std::nullopt;
  bool swap;
  if (magic == 0x46444D42u) {  // "BMDF"
    swap = false;
  } else if (magic == 0x424D4446u) {
    swap = true;
  } else {
    return std::nullopt;
  }
  std::int64_t described = 0;
  if (!f.i32(8, swap, described) || described < 0 || described > (1 << 20)) return std::nullopt;
  const u64 counts = 12 + static_cast<u64>(described);
  // ciphones, phones, emitting states, CI senones, senones, matrices,
  // senone sequences, context, tree nodes, silence
  std::int64_t c[10] = {};
  for (int i = 0; i < 10; ++i) {
    if (!f.i32(counts + 4 * static_cast<u64>(i), swap, c[i])) return std::nullopt;
  }
  const std::int64_t ciphones = c[0], phones = c[1], states = c[2], senones = c[4];
  const std::int64_t sequences = c[6], nodes = c[8];
  if (!positive(ciphones, 1 << 12) || !positive(phones, 1 << 24) || states < 0 || states > 64 ||
      !positive(senones, 1 << 24) || !positive(sequences, 1 << 24) || nodes < 0 ||
      nodes > (1 << 26)) {
    return std::nullopt;
  }
  const u64 names = counts + 40;
  std::string block = f.chunk(names, static_cast<std::size_t>(ciphones) * 64);
  u64 used = 0;
  for (std::int64_t i = 0; i < ciphones; ++i) {
    auto nul = block.find('\0', used);
    if (nul == std::string::npos) return std::nullopt;
    used = nul + 1;
  }
  const u64 tree = names + ((used + 3) & ~u64{3});
  const u64 sizes = tree + 8 * static_cast<u64>(nodes) + 12 * static_cast<u64>(phones);
  std::int64_t entries = 0;
  if (!f.i32(sizes, swap, entries) || entries < 0) return std::nullopt;
  if (states > 0 && entries != sequences * states) return std::nullopt;
  u64 expected =
      sizes + 4 + 2 * static_cast<u64>(entries) + (states == 0 ? static_cast<u64>(sequences) : 0);
  if (f.size() < expected) return std::nullopt;
  return Definition{senones};
}

// The senone dump: length-prefixed strings up to an empty one, then the weights,
// one byte (or half of one) per senone, density and stream.
bool senoneDump(const fs::path& path, const Gaussians& g, const Definition& d) {
  Reader f(path);
  if (!f.ok()) return false;
  std::int64_t n = 0;
  if (!f.i32(0, false, n)) return false;
  bool swap = false;
  if (n < 1 || n > 999) {
    swap = true;
    if (!f.i32(0, true, n) || n < 1 || n > 999) return false;
  }
  std::int64_t streams = g.streams, rows = g.densities, columns = d.senones, clusters = 0, bits = 8;
  u64 at = 0;
  for (int strings = 0;; ++strings) {
    if (strings > 10000 || !f.i32(at, swap, n) || n < 0 || n > 999) return false;
    at += 4;
    if (n == 0) break;
    std::string s = f.chunk(at, static_cast<std::size_t>(n));
    if (s.size() != static_cast<std::size_t>(n)) return false;
    at += static_cast<u64>(n);
    if (strings < 2 && s.back() != '\0') return false;
    auto number = [&s](std::string_view key, std::int64_t& v) {
      if (s.rfind(key, 0) == 0) v = std::atoll(s.c_str() + key.size());
    };
    number("feature_count ", streams);
    number("mixture_count ", rows);
    number("model_count ", columns);
    number("cluster_count ", clusters);
    number("cluster_bits ", bits);
  }
  if (clusters == 0) {
    if (!f.i32(at, swap, rows) || !f.i32(at + 4, swap, columns)) return false;
    at += 8;
  }
  if (clusters == 15) clusters = 16;
  if ((clusters != 0 && clusters != 16) || (bits != 8 && bits != 4)) return false;
  if (streams != g.streams || !positive(rows, 1 << 20) || !positive(columns, 1 << 24)) {
    return false;
  }
  const u64 step = bits == 4 ? static_cast<u64>(columns + 1) / 2 : static_cast<u64>(columns);
  return f.size() >= at + static_cast<u64>(clusters) +
                         static_cast<u64>(streams) * static_cast<u64>(rows) * step;
}

// The binary trie language model: its header and order, the n-gram counts, the
// trie, and at the end the length of the word list and the unigrams' words, each
// ending in a zero byte. The end is checked: a cut file loses its word list.
bool languageModel(const fs::path& path) {
  Reader f(path);
  if (!f.ok()) return false;
  static constexpr std::string_view header = "Trie Language Model";
  if (f.chunk(0, header.size()) != header) return false;
  unsigned char order = 0;
  if (!f.read(header.size(), &order, 1) || order < 1 || order > 6) return false;
  std::int64_t words = 0;
  if (!f.i32(header.size() + 1, false, words) || !positive(words, 1 << 26)) return false;
  // Back from the end to the terminator of the first word.
  constexpr std::size_t block = 1 << 16;
  u64 end = f.size();
  std::int64_t seen = 0;
  u64 firstEnd = 0;
  std::string buf;
  // Words average well under 32 bytes; a longer walk is through something else.
  const u64 furthest = f.size() > static_cast<u64>(words) * 32 + 4096
                           ? f.size() - static_cast<u64>(words) * 32 - 4096
                           : 0;
  while (seen < words) {
    if (end == 0 || end < furthest) return false;
    u64 from = end > block ? end - block : 0;
    buf = f.chunk(from, static_cast<std::size_t>(end - from));
    if (buf.size() != end - from) return false;
    for (std::size_t i = buf.size(); i-- > 0;) {
      if (buf[i] == '\0' && ++seen == words) {
        firstEnd = from + i;
        break;
      }
    }
    end = from;
  }
  if (f.chunk(f.size() - 1, 1) != std::string(1, '\0')) return false;
  // The first word starts right after the length, which counts every byte to the end.
  std::string before = f.chunk(firstEnd >= 1024 ? firstEnd - 1024 : 0,
                               static_cast<std::size_t>(std::min<u64>(firstEnd, 1024)));
  const u64 base = firstEnd - before.size();
  for (std::size_t i = before.size(); i-- > 0;) {
    const u64 start = base + i + 1;
    std::int64_t length = 0;
    if (start >= 4 && f.i32(start - 4, false, length) &&
        static_cast<u64>(length) == f.size() - start) {
      return true;
    }
    if (before[i] == '\0') return false;
  }
  return false;
}

// A text file that ends its last line: a cut one mostly does not.
bool textFile(const fs::path& path) {
  Reader f(path);
  return f.ok() && f.chunk(f.size() - 1, 1) == "\n";
}

// The entries of `dir` that `want` accepts, by name; errors end the listing.
std::optional<fs::path> firstIn(const fs::path& dir,
                                const std::function<bool(const fs::directory_entry&)>& want) {
  std::error_code ec;
  std::vector<fs::path> found;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (want(*it)) found.push_back(it->path());
  }
  if (found.empty()) return std::nullopt;
  return *std::min_element(found.begin(), found.end());
}

bool endsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The feature parameters: "-name value" pairs, numbers where the decoder takes
// numbers. On a name without its value the decoder prints its whole argument
// list to standard error.
bool featureParameters(const fs::path& path) {
  if (!textFile(path)) return false;
  Reader f(path);
  std::istringstream in(f.chunk(0, 1 << 16));
  for (std::string name, value; in >> name;) {
    if (!(in >> value)) return false;
    const arg_t* known = ps_args();
    while (known->name != nullptr && name != known->name) ++known;
    if (known->name == nullptr) continue;  // read elsewhere, or ignored
    char* end = nullptr;
    if (known->type & ARG_INTEGER) std::strtol(value.c_str(), &end, 10);
    if (known->type & ARG_FLOATING) std::strtod(value.c_str(), &end);
    if (end != nullptr && *end != '\0') return false;
  }
  return true;
}

bool isDirectory(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec);
}

}  // namespace

std::optional<SphinxModel> checkModel(const fs::path& dir) noexcept {
  try {
    SphinxModel m;
    auto hmm = firstIn(dir, [](const auto& e) {
      std::error_code ec;
      return isDirectory(e) && fs::exists(e.path() / "mdef", ec);
    });
    auto lm = firstIn(dir, [](const auto& e) {
      auto name = e.path().filename().string();
      return endsWith(name, ".lm.bin") && name.find("phone") == std::string::npos;
    });
    auto dict =
        firstIn(dir, [](const auto& e) { return endsWith(e.path().filename().string(), ".dict"); });
    if (!hmm || !lm || !dict) return std::nullopt;
    auto def = definition(*hmm / "mdef");
    auto means = gaussians(*hmm / "means");
    auto variances = gaussians(*hmm / "variances");
    if (!def || !means || !variances) return std::nullopt;
    if (variances->codebooks != means->codebooks || variances->streams != means->streams ||
        variances->densities != means->densities) {
      return std::nullopt;
    }
    if (!cube(*hmm / "transition_matrices")) return std::nullopt;
    // The decoder takes the senone dump when there is one, else the mixture weights.
    std::error_code ec;
    if (fs::exists(*hmm / "sendump", ec)) {
      if (!senoneDump(*hmm / "sendump", *means, *def)) return std::nullopt;
    } else if (!cube(*hmm / "mixture_weights")) {
      return std::nullopt;
    }
    if (!featureParameters(*hmm / "feat.params")) return std::nullopt;
    if (!languageModel(*lm) || !textFile(*dict)) return std::nullopt;
    m.hmm = *hmm;
    m.lm = *lm;
    m.dict = *dict;
    return m;
  } catch (...) {  // allocation failures: no model rather than no process
    return std::nullopt;
  }
}

}  // namespace linuxbackend

#include "mailstore/qmDiskStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "mail/qmMailMessage.h"
#include "text/qmScopeGuard.h"
#include "text/qmSystemError.h"

namespace qm {

namespace {

// The first read of a file: a whole message of ordinary size, and enough of
// any file to tell an mbox from a message.
constexpr size_t kFirstBlock = 64 * 1024;
// Of a larger file only its start: the rest is read straight into the
// message source, not copied there from this first block.
constexpr size_t kLargeFileStart = 4 * 1024;
constexpr size_t kBlock = 256 * 1024;

ssize_t ReadSome(int fd, char* data, size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, data, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool TooLarge(uint64_t size, int64_t maxSize) {
  return maxSize > 0 && size > static_cast<uint64_t>(maxSize);
}

struct TqmDirectoryEntry {
  std::string Name;
  bool IsDirectory;
  bool operator<(const TqmDirectoryEntry& other) const { return Name < other.Name; }
};

// A directory's entries sorted by name, their kind from the listing itself
// (no stat per file); raises EqmError when it cannot be listed.
std::vector<TqmDirectoryEntry> ListDirectory(const std::string& path) {
  std::vector<TqmDirectoryEntry> entries;
  std::error_code error;
  for (std::filesystem::directory_iterator it(path, error), end; !error && it != end;
       it.increment(error)) {
    // A link to a directory is left out: a link to a parent would make a
    // recursive walk endless.
    std::error_code kindError;
    const bool directory = it->is_directory(kindError);
    if (directory && it->is_symlink(kindError)) continue;
    entries.push_back({it->path().filename().string(), directory});
  }
  if (error) throw EqmError(GetSystemErrorText(error.value()), error.value());
  std::sort(entries.begin(), entries.end());
  return entries;
}

bool HasDirectory(const std::vector<TqmDirectoryEntry>& entries, std::string_view name) {
  return std::any_of(entries.begin(), entries.end(),
                     [name](const auto& entry) { return entry.IsDirectory && entry.Name == name; });
}

std::string Join(const std::string& directory, const std::string& name) {
  return (std::filesystem::path(directory) / name).string();
}

// The flags a Maildir file name carries after ":2,".
std::string MaildirFlags(std::string_view name) {
  const size_t info = name.rfind(":2,");
  return info == std::string_view::npos ? std::string() : std::string(name.substr(info + 3));
}

TqmMessageOrigin OriginOf(const std::string& file) {
  TqmMessageOrigin origin;
  origin.File = file;
  return origin;
}

}  // namespace

TqmDiskStore::TqmDiskStore(std::vector<std::string> paths, const TqmDiskStoreOptions& options)
    : paths_(std::move(paths)), options_(options) {}

void TqmDiskStore::Read(const TqmStoreSink& sink) {
  DoCount(static_cast<int>(paths_.size()));
  for (const std::string& path : paths_) ReadPath(path, sink);
}

void TqmDiskStore::ReadPath(const std::string& path, const TqmStoreSink& sink) {
  sink_ = &sink;
  const TqmScopeGuard done([this] { sink_ = nullptr; });
  if (path == "-") {
    ReadStandardInput();
  } else {
    ReadFile(path, OriginOf(path), true);
  }
}

void TqmDiskStore::Hand(TqmStoredMessage& message) {
  message.Origin.Number = ++number_;
  DoFetch(number_);
  (*sink_)(message);
}

void TqmDiskStore::Fail(TqmMessageOrigin origin, std::string error) {
  TqmStoredMessage message;
  message.Origin = std::move(origin);
  message.Error = std::move(error);
  Hand(message);
}

// Standard input is read as any file is: a message, or an mbox (a message
// piped with its "From " envelope line is one).
void TqmDiskStore::ReadStandardInput() {
  ReadOpened(TqmFileHandle(::dup(STDIN_FILENO)), "-", OriginOf("-"), false);
}

// A file of a Maildir is always one message; any other file is an mbox when
// it starts with "From ", and an empty file is an empty mbox.
void TqmDiskStore::ReadFile(const std::string& path, const TqmMessageOrigin& origin,
                            bool fromCommandLine) {
  ReadOpened(TqmFileHandle(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), path, origin,
             fromCommandLine);
}

void TqmDiskStore::ReadOpened(TqmFileHandle file, const std::string& path,
                              const TqmMessageOrigin& origin, bool fromCommandLine) {
  struct stat info {};
  if (file.Get() < 0 || ::fstat(file.Get(), &info) != 0) {
    return Fail(origin, GetSystemErrorText(errno));
  }
  if (S_ISDIR(info.st_mode)) {
    if (!fromCommandLine) return Fail(origin, GetSystemErrorText(EISDIR));
    file.Reset();
    return ReadDirectory(path);
  }
  const bool regular = S_ISREG(info.st_mode);
  // One read takes a small file whole: asking one octet past its size
  // finds its end without a second read.
  const auto fileSize = static_cast<uint64_t>(info.st_size);
  const size_t want = !regular                 ? kFirstBlock
                      : fileSize < kFirstBlock ? static_cast<size_t>(fileSize + 1)
                                               : kLargeFileStart;
  std::string first(want, '\0');
  const ssize_t got = ReadSome(file.Get(), first.data(), want);
  if (got < 0) return Fail(origin, GetSystemErrorText(errno));
  first.resize(static_cast<size_t>(got));
  if (!origin.InMaildir) {
    if (TqmMboxReader::StartsMbox(first)) return ReadMbox(file, path, first);
    if (first.empty()) return DoMore(-1);
  }
  if (TooLarge(regular ? static_cast<uint64_t>(info.st_size) : first.size(), options_.MaxSize)) {
    return Fail(origin, MessageTooLargeText(options_.MaxSize));
  }
  TqmStoredMessage message;
  message.Origin = origin;
  message.Octets = std::move(first);
  if (!regular || static_cast<size_t>(got) == want) message.Rest = std::move(file);
  if (regular) message.Size = static_cast<uint64_t>(info.st_size);
  Hand(message);
}

void TqmDiskStore::ReadDirectory(const std::string& path) {
  std::vector<TqmDirectoryEntry> entries;
  try {
    entries = ListDirectory(path);
  } catch (const EqmError& error) {
    return Fail(OriginOf(path), error.what());
  }
  if (HasDirectory(entries, "cur") && HasDirectory(entries, "new")) {
    DoMore(-1);
    return ReadMaildir(path, options_.Recursive);
  }
  // Hidden entries are no mail: a mail program's index and state files.
  std::erase_if(entries, [this](const TqmDirectoryEntry& entry) {
    return entry.Name.starts_with('.') || (entry.IsDirectory && !options_.Recursive);
  });
  DoMore(static_cast<int>(entries.size()) - 1);
  for (const TqmDirectoryEntry& entry : entries) {
    const std::string file = Join(path, entry.Name);
    if (entry.IsDirectory) {
      ReadDirectory(file);
    } else {
      ReadFile(file, OriginOf(file), false);
    }
  }
}

// Messages are in cur/ and new/; tmp/ holds deliveries still being written.
// Flags are read from the file names and never changed: files are only
// opened for reading.
void TqmDiskStore::ReadMaildir(const std::string& path, bool recursive) {
  for (const char* folder : {"cur", "new"}) {
    const std::string directory = Join(path, folder);
    std::vector<TqmDirectoryEntry> entries;
    try {
      entries = ListDirectory(directory);
    } catch (const EqmError& error) {
      Fail(OriginOf(directory), error.what());
      continue;
    }
    std::erase_if(entries, [](const auto& entry) {
      return entry.IsDirectory || entry.Name.starts_with('.');
    });
    DoMore(static_cast<int>(entries.size()));
    for (const TqmDirectoryEntry& entry : entries) {
      const std::string file = Join(directory, entry.Name);
      TqmMessageOrigin origin = OriginOf(file);
      origin.InMaildir = true;
      origin.MaildirFlags = MaildirFlags(entry.Name);
      ReadFile(file, origin, false);
    }
  }
  if (!recursive) return;
  // Maildir++ keeps each further folder as a Maildir named ".NAME" inside.
  std::vector<TqmDirectoryEntry> entries;
  try {
    entries = ListDirectory(path);
  } catch (const EqmError& error) {
    return Fail(OriginOf(path), error.what());
  }
  for (const TqmDirectoryEntry& entry : entries) {
    if (!entry.IsDirectory || !entry.Name.starts_with('.') || entry.Name == "." ||
        entry.Name == "..") {
      continue;
    }
    DoMore(1);
    ReadDirectory(Join(path, entry.Name));
  }
}

// Messages are handed on as the blocks arrive: room for one message at a
// time, whatever the size of the mbox.
void TqmDiskStore::ReadMbox(const TqmFileHandle& file, const std::string& path,
                            std::string_view first) {
  TqmMboxReader reader(options_.MboxFormat, options_.MaxSize, [&](TqmMboxMessage& message) {
    if (message.Number > 1) DoMore(1);
    TqmStoredMessage stored;
    stored.Origin = OriginOf(path);
    stored.Origin.MboxNumber = message.Number;
    stored.Origin.MboxDate = TqmMboxReader::FromLineDate(message.FromLine);
    if (message.TooLarge) {
      stored.Error = MessageTooLargeText(options_.MaxSize);
    } else {
      stored.Size = message.Octets.size();
      stored.Octets = std::move(message.Octets);
    }
    Hand(stored);
  });
  reader.Append(first);
  std::string block(kBlock, '\0');
  for (;;) {
    const ssize_t got = ReadSome(file.Get(), block.data(), block.size());
    if (got < 0) {
      const int error = errno;
      reader.End();
      return Fail(OriginOf(path), GetSystemErrorText(error));
    }
    if (got == 0) break;
    reader.Append(std::string_view(block.data(), static_cast<size_t>(got)));
  }
  reader.End();
}

void FillMessageSource(TqmMessageSource& source, std::string_view first, const TqmFileHandle& rest,
                       int64_t maxSize, uint64_t size) {
  source.Clear(lrFileLines);
  if (rest.Get() < 0) size = first.size();
  if (size > 0 && !TooLarge(size, maxSize)) source.Reserve(static_cast<size_t>(size));
  bool ruleChosen = false;
  // A message whose first line ends in CR LF is in wire form: only CR LF
  // ends its lines, so a lone LF stays content and the verdict is the one
  // the mailbox check gives for the same octets.
  const auto chooseRule = [&](std::string_view bytes) {
    if (ruleChosen || bytes.empty()) return;
    ruleChosen = true;
    const size_t lf = bytes.find('\n');
    if (lf != std::string_view::npos && lf > 0 && bytes[lf - 1] == '\r') source.Clear(lrWireLines);
  };
  uint64_t read = first.size();
  if (TooLarge(read, maxSize)) throw EqmMailError(MessageTooLargeText(maxSize));
  chooseRule(first);
  source.AppendBytes(first);
  // The rest is read straight into the source, block by block. A file of
  // known size is asked for no more than it holds and one octet (to find
  // its end), so the room reserved for it is never outgrown.
  for (ssize_t got = 0; rest.Get() >= 0; read += static_cast<uint64_t>(got)) {
    const size_t want = size == 0 || size < read
                            ? kBlock
                            : static_cast<size_t>(std::min<uint64_t>(size - read + 1, kBlock));
    char* const room = source.AppendRoom(want);
    got = ReadSome(rest.Get(), room, want);
    if (got < 0) throw EqmError(GetSystemErrorText(errno), errno);
    if (got == 0) break;
    if (TooLarge(read + static_cast<uint64_t>(got), maxSize))
      throw EqmMailError(MessageTooLargeText(maxSize));
    if (ruleChosen) {
      source.AppendWritten(static_cast<size_t>(got));
    } else {
      // Choosing the rule starts the source anew: the block goes in as a copy.
      const std::string block(room, static_cast<size_t>(got));
      chooseRule(block);
      source.AppendBytes(block);
    }
  }
  source.EndBytes();
}

// The first line of a message is a header field: a name of printable
// characters, blanks allowed before the colon as older mail has them.
// Anything else (an empty file, a picture, a program's notes) is not mail.
bool LooksLikeMail(const TqmMessageSource& source) {
  if (source.empty()) return false;
  const std::string_view line = source[0];
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  while (name.ends_with(' ') || name.ends_with('\t')) name.remove_suffix(1);
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 127; });
}

}  // namespace qm

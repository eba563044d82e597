/*
 * Serves files whose writes land in 64 KiB pages in memory, laid over the bytes of the real file.
 * Opening a path builds one image and keeps it in a map, and later opens of that path get new
 * handles on the same image, so they see each other's writes at once. Reads and writes both go
 * through LoadPage, which prefers a changed page to the real bytes. A null map entry records a
 * removal and hides the real file.
 */
#include "db/CopyOnWriteFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace pv {

// Pages of the file that were written, over the real file's bytes below realLimit. Bytes the
// real file never had, or that a cut removed, read as zero.
struct CopyOnWriteFiles::Image {
    static constexpr std::int64_t kPage = std::int64_t{64} * 1024;
    QString path;
    std::optional<File> real;
    std::int64_t size = 0;
    std::int64_t realLimit = 0;
    std::map<std::int64_t, std::vector<char>> pages;

    void LoadPage(std::int64_t page, char* into) {
        std::memset(into, 0, kPage);
        const std::int64_t start = page * kPage;
        auto it = pages.find(page);
        if (it != pages.end()) {
            std::memcpy(into, it->second.data(), kPage);
            return;
        }
        // Reading stops at realLimit: with a limit of 100000, page 1 starts at 65536 and takes
        // 34464 bytes. The rest, or whatever a short read leaves, stays zero from the memset.
        if (real && start < realLimit) {
            auto n = static_cast<std::size_t>(std::min(kPage, realLimit - start));
            real->ReadAt(start, into, n);
        }
    }
};

namespace {

using Image = CopyOnWriteFiles::Image;

class CopyOnWriteFile final : public DbFile {
  public:
    explicit CopyOnWriteFile(std::shared_ptr<CopyOnWriteFiles::Image> image)
        : image_(std::move(image)) {}

    std::int64_t Size() override { return image_->size; }

    void SetSize(std::int64_t size) override {
        auto& im = *image_;
        if (size < im.size) {
            // The limit only ever falls, so growing the file again shows zeros, not the real bytes
            // behind the cut.
            im.realLimit = std::min(im.realLimit, size);
            // Rounds up to the first page wholly behind the new end: a size of 100000 gives 2, so
            // page 1 stays and is cleared from byte 34464 on.
            const std::int64_t firstGone = (size + Image::kPage - 1) / Image::kPage;
            im.pages.erase(im.pages.lower_bound(firstGone), im.pages.end());
            // The page that holds the new end keeps nothing behind it.
            auto it = im.pages.find(size / Image::kPage);
            if (it != im.pages.end()) {
                const std::int64_t keep = size % Image::kPage;
                std::fill(it->second.begin() + keep, it->second.end(), 0);
            }
        }
        im.size = size;
    }

    std::size_t ReadAt(std::int64_t offset, void* buffer, std::size_t n) override {
        auto& im = *image_;
        if (offset >= im.size) return 0;
        n = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(n), im.size - offset));
        std::vector<char> page(Image::kPage);
        auto* out = static_cast<char*>(buffer);
        std::size_t done = 0;
        // One page per turn: 1000 bytes from offset 65000 take 536 from page 0, then 464 from page
        // 1.
        while (done < n) {
            const std::int64_t at = offset + static_cast<std::int64_t>(done);
            const std::int64_t p = at / Image::kPage, in = at % Image::kPage;
            im.LoadPage(p, page.data());
            auto take = static_cast<std::size_t>(
                std::min<std::int64_t>(Image::kPage - in, static_cast<std::int64_t>(n - done)));
            std::memcpy(out + done, page.data() + in, take);
            done += take;
        }
        return n;
    }

    void WriteAt(std::int64_t offset, const void* data, std::size_t n) override {
        auto& im = *image_;
        const auto* in = static_cast<const char*>(data);
        std::size_t done = 0;
        while (done < n) {
            const std::int64_t at = offset + static_cast<std::int64_t>(done);
            const std::int64_t p = at / Image::kPage, off = at % Image::kPage;
            auto it = im.pages.find(p);
            if (it == im.pages.end()) {
                std::vector<char> page(Image::kPage);
                // The page is filled before the first write to it, because from then on it hides
                // the real bytes, including those this write does not touch.
                im.LoadPage(p, page.data());
                it = im.pages.emplace(p, std::move(page)).first;
            }
            auto take = static_cast<std::size_t>(
                std::min<std::int64_t>(Image::kPage - off, static_cast<std::int64_t>(n - done)));
            std::memcpy(it->second.data() + off, in + done, take);
            done += take;
        }
        im.size = std::max(im.size, offset + static_cast<std::int64_t>(n));
    }

    void Sync() override {}
    const QString& Path() const override { return image_->path; }

  private:
    // Shared ownership keeps an open handle working on its image after Remove or Create has
    // replaced the map entry.
    std::shared_ptr<CopyOnWriteFiles::Image> image_;
};

}  // namespace

std::unique_ptr<DbFile> CopyOnWriteFiles::Open(const QString& path, OpenMode) {
    auto it = images_.find(path);
    if (it != images_.end() && !it->second) ThrowIoError("open()", path, ENOENT);
    if (it == images_.end()) {
        auto image = std::make_shared<Image>();
        image->path = path;
        image->real = File::OpenShared(path);
        image->size = image->realLimit = image->real->Size();
        // Stored only once the file is open and measured, so an exception before this leaves no
        // entry and the next Open starts afresh.
        it = images_.emplace(path, std::move(image)).first;
    }
    return std::make_unique<CopyOnWriteFile>(it->second);
}

std::unique_ptr<DbFile> CopyOnWriteFiles::Create(const QString& path, FileMode) {
    auto image = std::make_shared<Image>();
    image->path = path;
    // With real unset and size 0 the file starts empty, even where a real one exists at that path.
    images_[path] = image;
    return std::make_unique<CopyOnWriteFile>(image);
}

bool CopyOnWriteFiles::Exists(const QString& path) {
    auto it = images_.find(path);
    if (it != images_.end()) return it->second != nullptr;
    return FileExists(path);
}

void CopyOnWriteFiles::Remove(const QString& path) {
    // The entry is set to null, not erased: without it, Open and Exists would turn to the real
    // file again.
    images_[path] = nullptr;
}

}  // namespace pv

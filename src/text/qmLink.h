#pragma once

#include <algorithm>
#include <vector>

namespace qm {

class TqmLinkTarget;

// The linking side of a link between components: it names another component
// without owning it, and is cleared when that component is destroyed.
class TqmLinkBase {
 public:
  TqmLinkBase(const TqmLinkBase&) = delete;
  TqmLinkBase& operator=(const TqmLinkBase&) = delete;

 protected:
  TqmLinkBase() = default;
  ~TqmLinkBase() { Attach(nullptr); }

  inline void Attach(TqmLinkTarget* target);
  TqmLinkTarget* Attached() const noexcept { return target_; }

 private:
  friend class TqmLinkTarget;
  virtual void Detached() noexcept = 0;

  TqmLinkTarget* target_ = nullptr;
};

// A component that others may link to. Destroying it clears every link that
// still names it. Copies start without links: a link names one object.
class TqmLinkTarget {
 public:
  TqmLinkTarget() = default;
  TqmLinkTarget(const TqmLinkTarget&) noexcept {}
  TqmLinkTarget& operator=(const TqmLinkTarget&) noexcept { return *this; }
  virtual ~TqmLinkTarget() {
    // Detach in a loop: each detached link removes itself from links_.
    while (!links_.empty()) {
      TqmLinkBase* link = links_.back();
      links_.pop_back();
      link->target_ = nullptr;
      link->Detached();
    }
  }

 private:
  friend class TqmLinkBase;
  std::vector<TqmLinkBase*> links_;
};

inline void TqmLinkBase::Attach(TqmLinkTarget* target) {
  if (target == target_) return;
  if (target_ != nullptr) std::erase(target_->links_, this);
  target_ = target;
  if (target_ != nullptr) target_->links_.push_back(this);
}

// A typed link to a T (which derives from TqmLinkTarget).
template <class T>
class TqmLink final : public TqmLinkBase {
 public:
  TqmLink() = default;
  ~TqmLink() = default;

  T* Get() const noexcept { return object_; }
  void Set(T* object) {
    Attach(object);
    object_ = object;
  }
  T* operator->() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  void Detached() noexcept override { object_ = nullptr; }

  T* object_ = nullptr;
};

}  // namespace qm

// The class library's roots: TComponent with its ownership tree, and TStrings.
#pragma once

#include <string>
#include <vector>

namespace rtl {

// A component owns the components created with it as their owner and destroys them, last
// created first, when it is destroyed itself.
class TComponent {
 public:
  explicit TComponent(TComponent* owner);
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }
  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  TComponent* Components(int i) const { return components_.at(static_cast<size_t>(i)); }
  TComponent* FindComponent(const std::string& name) const;
  // Called once every component of a form has been read.
  virtual void Loaded() {}
  // Destroys the owned components now (last created first); the destructor does it otherwise.
  void DestroyComponents();

 private:
  void Remove(TComponent* c);
  TComponent* owner_;
  std::string name_;
  std::vector<TComponent*> components_;
};

// An ordered list of texts.
class TStrings {
 public:
  virtual ~TStrings() = default;
  virtual int Add(const std::string& s) = 0;
  virtual void Clear() = 0;
  virtual int Count() const = 0;
  virtual std::string Get(int index) const = 0;  // EListError outside 0..Count-1
  std::string operator[](int index) const { return Get(index); }
};

class TStringList : public TStrings {
 public:
  int Add(const std::string& s) override;
  void Clear() override { items_.clear(); }
  int Count() const override { return static_cast<int>(items_.size()); }
  std::string Get(int index) const override;

 private:
  std::vector<std::string> items_;
};

}  // namespace rtl

// Plain value objects: a list of texts and a named message carrying one.
#include "engine/qt/engine_internal.h"

#include <QMutex>

namespace {

// Items are variants so that a slot nobody set differs from one holding an empty text.
// SetString(2, "x") on an empty list gives size 3: slots 0 and 1 are invalid variants, for which
// IsString is false and GetString gives an empty text, as it does for an index past the end.
class ListValue : public CefListValue {
 public:
  size_t GetSize() override {
    QMutexLocker lock(&mutex_);
    return size_t(items_.size());
  }
  CefString GetString(size_t index) override {
    QMutexLocker lock(&mutex_);
    if (index >= size_t(items_.size())) return {};
    const QVariant& v = items_.at(int(index));
    return v.type() == QVariant::String ? v.toString() : QString();
  }
  bool SetString(size_t index, const CefString& value) override {
    QMutexLocker lock(&mutex_);
    if (index >= size_t(items_.size())) items_.resize(int(index) + 1);
    items_[int(index)] = value;
    return true;
  }
  bool IsString(size_t index) override {
    QMutexLocker lock(&mutex_);
    return index < size_t(items_.size()) && items_.at(int(index)).type() == QVariant::String;
  }

 private:
  QMutex mutex_;  // a message may be filled on one thread and read on another
  QVector<QVariant> items_;
};

class ProcessMessage : public CefProcessMessage {
 public:
  explicit ProcessMessage(const CefString& name) : name_(name), args_(std::make_shared<ListValue>()) {}
  CefString GetName() override { return name_; }
  CefRefPtr<CefListValue> GetArgumentList() override { return args_; }

 private:
  const CefString name_;
  // GetArgumentList hands out this same list each time, so what one holder writes the others read,
  // under the list's own mutex.
  const CefRefPtr<CefListValue> args_;
};

}  // namespace

namespace engine {

CefRefPtr<CefProcessMessage> createProcessMessage(const CefString& name) {
  return std::make_shared<ProcessMessage>(name);
}

}  // namespace engine

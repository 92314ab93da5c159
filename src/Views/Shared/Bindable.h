#pragma once

#include "Services/Setting.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <functional>
#include <utility>

// A value a control edits two-way: how it is read, how it is written, and how one hears that it
// may have changed elsewhere. Made from a setting's entry, or from any other owner of a value
// (a model's stored defaults); a control is bound to one through ControlBinding.
template <typename T> struct Bindable {
    using Changed = std::function<void()>;

    std::function<T()> read;
    std::function<void(const T&)> write;
    // Calls `changed` while `context` lives whenever the value may have changed.
    std::function<void(QObject* context, Changed changed)> observe;

    Bindable(std::function<T()> read, std::function<void(const T&)> write,
             std::function<void(QObject*, Changed)> observe)
        : read(std::move(read)), write(std::move(write)), observe(std::move(observe)) {}

    // The entry of a settings document. A control that outlives the document writes nothing.
    template <typename Codec>
    Bindable(Setting<T, Codec>& setting)
        : read([document = QPointer<SettingsDocument>(setting.document()), &setting,
                fallback = setting.fallback()] { return document ? setting.value() : fallback; }),
          write([document = QPointer<SettingsDocument>(setting.document()), &setting](const T& value) {
              if (document)
                  setting.setValue(value);
          }),
          observe([&setting](QObject* context, Changed changed) {
              setting.onChange(context, std::move(changed));
          }) {}

    // The same value seen through a conversion both ways (a choice as its index, a size as the
    // stop of a slider).
    template <typename U>
    Bindable<U> through(std::function<U(const T&)> to, std::function<T(const U&)> from) const {
        return Bindable<U>([read = read, to] { return to(read()); },
                           [write = write, from](const U& value) { write(from(value)); }, observe);
    }

    // The same value, also told to refresh by `signal` of `sender` (what its reading depends on).
    template <typename Sender, typename Signal> Bindable following(Sender* sender, Signal signal) const {
        Bindable b = *this;
        b.observe = [observe = observe, sender = QPointer<Sender>(sender), signal](QObject* context,
                                                                                   Changed changed) {
            observe(context, changed);
            if (sender)
                QObject::connect(sender, signal, context, changed);
        };
        return b;
    }
};

template <typename T, typename Codec> Bindable(Setting<T, Codec>&) -> Bindable<T>;

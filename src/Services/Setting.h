#pragma once

#include "Services/SettingCodec.h"
#include "Services/SettingEntry.h"
#include "Services/SettingsDocument.h"

#include <QMetaObject>
#include <QObject>
#include <functional>
#include <utility>

// What sets one setting apart from the plain case.
template <typename T> struct SettingOptions {
    // What a value read from the file is taken as (a clamp to the range the user is offered);
    // none: the value as read. Values assigned in the running application are kept as they are.
    T (*fromFile)(T) = nullptr;
    // Receives every assigned value, before the file is written: a secret kept elsewhere. The
    // file then always holds the default in its place.
    std::function<void(const T&)> keptElsewhere;
};

// One typed setting: a member of its document, which it joins in declaration order, with its
// key in the file and its default. `setting()` or value() reads it; setValue() stores and writes.
template <typename T, typename Codec = SettingCodec<T>> class Setting final : public SettingEntry {
public:
    using ValueType = T;

    Setting(SettingsDocument* document, std::string_view key, T fallback, SettingOptions<T> options = {})
        : SettingEntry(document, key), m_fallback(fallback), m_value(std::move(fallback)),
          m_options(std::move(options)) {}

    const T& value() const { return m_value; }
    const T& operator()() const { return m_value; }
    const T& fallback() const { return m_fallback; }

    // Stores `value` and writes the whole document, also when it equals the value held; a
    // change is announced after the write, an equal value is not.
    void setValue(const T& value) {
        const bool differs = !Codec::same(m_value, value);
        m_value = value;
        if (m_options.keptElsewhere)
            m_options.keptElsewhere(m_value);
        assigned(differs);
    }

    // Takes a value that comes from elsewhere than the user, such as a secret read late from
    // its store: announced when it differs, never written.
    void hold(const T& value) {
        const bool differs = !Codec::same(m_value, value);
        m_value = value;
        if (differs)
            announce();
    }

    // Calls `changed()` after each change of this setting while `context` lives.
    template <typename F> QMetaObject::Connection onChange(const QObject* context, F changed) const {
        return QObject::connect(document(), &SettingsDocument::changed, context,
                                [this, changed = std::move(changed)](const SettingEntry* entry) {
                                    if (entry == this)
                                        changed();
                                });
    }

private:
    void writeTo(Json::Object& file) const override {
        Codec::write(file, key(), m_options.keptElsewhere ? m_fallback : m_value);
    }
    void readFrom(const Json::Object& file) override {
        T read = Codec::read(file, key());
        m_value = m_options.fromFile ? m_options.fromFile(std::move(read)) : std::move(read);
    }
    void reset() override { m_value = m_fallback; }

    const T m_fallback;
    T m_value;
    SettingOptions<T> m_options;
};

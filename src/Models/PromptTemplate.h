#pragma once

#include "Models/Json.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QUuid>

// A reusable prompt with {{name}} placeholders.
struct PromptTemplate {
    QUuid id;
    QString name;
    QString category;
    QString templateText; // stored under the key "template"
    bool isBuiltIn = false;

    // Placeholder names in order of first appearance, each once. A name is the text between a
    // "{{" and the next "}}", trimmed of spaces and tabs (not line breaks); empty names are skipped.
    QStringList variables() const;
    // Fills "{{key}}" and "{{ key }}" for each entry in one pass from left to right, so inserted
    // values are never filled again; other spellings and names without an entry stay as written.
    QString render(const QHash<QString, QString>& values) const;

    Json::Value toJson() const;
    static PromptTemplate fromJson(const Json::Value& value);

    friend bool operator==(const PromptTemplate& a, const PromptTemplate& b);
};

size_t qHash(const PromptTemplate& t, size_t seed = 0);

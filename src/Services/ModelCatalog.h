#pragma once

#include "Services/MemoryAdvisor.h"

#include <QHashFunctions>
#include <QList>
#include <QString>
#include <QtGlobal>
#include <optional>

// One row of the curated catalogue.
struct CatalogModel {
    enum class Category { tiny, mid, large, coding, reasoning, general };

    QString repoID;
    QString params;      // parameter-count label, e.g. "20.9B MoE"
    QString quant;       // quantization label, e.g. "QAT-4bit"
    double sizeGB = 0;   // download size in decimal gigabytes
    qint64 minRAMGB = 0; // smallest machine memory it is meant for, in whole gibibytes
    QList<Category> categories;
    QString blurb;

    const QString& id() const { return repoID; }

    // The memory-fit verdict of the download size on this machine, recomputed on every call.
    MemoryAdvisor::Verdict verdict() const;
    MemoryAdvisor::Verdict verdict(quint64 physicalMemory) const;
    qint64 sizeBytes() const;

    bool operator==(const CatalogModel&) const = default;

    static QString rawValue(Category category);
    static std::optional<Category> categoryFromRawValue(const QString& raw);
    static const QList<Category>& allCategories();
};

size_t qHash(const CatalogModel& model, size_t seed = 0);

class ModelCatalog {
public:
    ModelCatalog() = delete;

    // The thirty curated rows in table order.
    static const QList<CatalogModel>& featured();

    // The guaranteed first pick, then the largest rows that fit this machine.
    static QList<CatalogModel> starterPicks(qsizetype count);
    static QList<CatalogModel> starterPicks(qsizetype count, quint64 physicalMemory);
};

#pragma once

// The Failures tab's rows: the failures the run's log keeps, read in place (no copy of them),
// one row each, sortable by any column.
#include <QAbstractTableModel>
#include <QDateTime>
#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

#include "stats/FailureLog.h"

namespace statsview {

class FailuresModel : public QAbstractTableModel {
    Q_OBJECT

  public:
    enum ColumnId { Time, Try, Kind, Status, Size, From, Differing, kColumns };
    // Differing bytes listed in a row; the rest are counted.
    static constexpr int kBytesListed = 8;

    explicit FailuresModel(QObject* parent = nullptr);

    // Takes the log's current view: rows of a new run replace the old, new failures are added
    // in the sort order, failures the log no longer keeps are removed.
    void Update(stats::FailureLog::View view);
    const stats::FailureLog::View& View() const { return view; }
    // The kept failure in `row`, as sorted.
    const stats::KeptFailure& At(int row) const { return view.At(order[static_cast<size_t>(row)]); }
    QDateTime WallTime(const ping::ProbeOutcome& o) const;
    // A row's cells as shown, tab-separated.
    QString RowText(int row) const;
    QString HeaderText() const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

  private:
    QString Cell(const stats::KeptFailure& f, int column) const;
    bool Before(uint64_t a, uint64_t b) const;
    bool NaturalOrder() const;
    // Runs `change` on the order and moves the views' selection along.
    void Reorder(const std::function<void()>& change);

    stats::FailureLog::View view;
    std::vector<uint64_t> order;  // the log's indices of the kept failures, as sorted
    int sortColumn = Try;
    Qt::SortOrder sortOrder = Qt::AscendingOrder;
};

// "17: 0x5a -> 0x5b, 18: ... (+3 more)": the first kBytesListed differing bytes and a count of
// the rest, those the log did not keep included.
QString DifferingText(const stats::KeptFailure& f, int listed);

}  // namespace statsview

/*
 * Shows the failures of a log view as a sortable table. Rows are held as a list of log indices, so
 * sorting moves numbers and the failures stay where the view has them. Update compares the new
 * view with the one held and picks the cheapest change: a reset, nothing, rows removed and added
 * at the ends, or a merge into the present sort. Sorting and merging both run inside Reorder,
 * which keeps the selection on its failures. Cell makes the text for both the table and the copied
 * rows.
 */
#include "statsview/FailuresModel.h"

#include "stats/Events.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <tuple>

namespace statsview {
namespace {

// Kinds sort by their names, as the column shows them.
uint64_t KindRank(ping::OutcomeKind kind) {
    // Built once, on the first call, so a sort does not compare names for each pair of rows.
    static const std::array<uint64_t, ping::kOutcomeKinds> ranks = [] {
        std::array<int, ping::kOutcomeKinds> kinds{};
        std::iota(kinds.begin(), kinds.end(), 0);
        std::sort(kinds.begin(), kinds.end(), [](int a, int b) {
            return std::strcmp(ping::KindName(static_cast<ping::OutcomeKind>(a)),
                               ping::KindName(static_cast<ping::OutcomeKind>(b))) < 0;
        });
        std::array<uint64_t, ping::kOutcomeKinds> r{};
        // Turns the sorted list round, from place to kind into kind to place: with three kinds
        // sorted as 2, 0, 1 the ranks become 1, 2, 0.
        for (size_t i = 0; i < kinds.size(); ++i) {
            r[static_cast<size_t>(kinds[i])] = i;
        }
        return r;
    }();
    return ranks[static_cast<size_t>(kind)];
}

}  // namespace

QString DifferingText(const stats::KeptFailure& f, int listed) {
    const auto& d = f.outcome.differing;
    QStringList parts;
    for (size_t i = 0; i < d.size() && static_cast<int>(i) < listed; ++i) {
        // Two hex digits, padded with a zero, so 10 reads 0x0a.
        parts << QStringLiteral("%1: 0x%2 -> 0x%3")
                     .arg(d[i].offset)
                     .arg(d[i].sent, 2, 16, QLatin1Char('0'))
                     .arg(d[i].received, 2, 16, QLatin1Char('0'));
    }
    // With 20 bytes kept, 8 listed and 5 omitted by the log this is 20 - 8 + 5 = 17. The minimum
    // keeps the unsigned subtraction from wrapping when fewer are kept than listed: 3 - 3 + 0 = 0.
    const uint64_t rest =
        d.size() - std::min<size_t>(d.size(), static_cast<size_t>(listed)) + f.differingOmitted;
    QString text = parts.join(QStringLiteral(", "));
    if (rest != 0) {
        text += QStringLiteral(" (+%1 more)").arg(rest);
    }
    return text;
}

FailuresModel::FailuresModel(QObject* parent) : QAbstractTableModel(parent) {}

QDateTime FailuresModel::WallTime(const ping::ProbeOutcome& o) const {
    // The saved line's time, to the millisecond: floored, as the line's digits read.
    const auto at =
        std::chrono::floor<std::chrono::milliseconds>(stats::FailureTime(view.start, o));
    return QDateTime::fromMSecsSinceEpoch(at.time_since_epoch().count());
}

QString FailuresModel::Cell(const stats::KeptFailure& f, int column) const {
    const ping::ProbeOutcome& o = f.outcome;
    switch (column) {
        case Time:
            return WallTime(o).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        case Try:
            return QString::number(o.seq);
        case Kind:
            return QString::fromLatin1(ping::KindName(o.kind));
        case Status:
            return QString::number(o.status);
        case Size:
            // Both sizes appear only for a mismatch whose reply differs in size; other rows show
            // the request's alone.
            return o.kind == ping::OutcomeKind::Mismatch && o.replySize != o.requestSize
                       ? QStringLiteral("%1 -> %2").arg(o.requestSize).arg(o.replySize)
                       : QString::number(o.requestSize);
        case From:
            return o.kind == ping::OutcomeKind::IcmpError ? QString::fromStdString(o.from.Text())
                                                            : QString();
        case Differing:
            return o.kind == ping::OutcomeKind::Mismatch ? DifferingText(f, kBytesListed)
                                                           : QString();
        default:
            return {};
    }
}

int FailuresModel::rowCount(const QModelIndex& parent) const {
    // A table has no rows below a cell, so a valid parent gets 0.
    return parent.isValid() ? 0 : static_cast<int>(order.size());
}

int FailuresModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumns;
}

QVariant FailuresModel::data(const QModelIndex& index, int role) const {
    // At does not check its row, so a stale index has to be stopped here.
    if (!index.isValid() || index.row() >= rowCount()) {
        return {};
    }
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) {
        return Cell(At(index.row()), index.column());
    }
    if (role == Qt::TextAlignmentRole &&
        (index.column() == Try || index.column() == Status || index.column() == Size)) {
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    }
    if (role == Qt::ToolTipRole && index.column() == Differing) {
        const stats::KeptFailure& f = At(index.row());
        // The tooltip lists up to 64 bytes where the cell stops at kBytesListed; an empty variant
        // means no tooltip.
        return f.outcome.kind == ping::OutcomeKind::Mismatch ? DifferingText(f, 64) : QVariant();
    }
    return {};
}

QVariant FailuresModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // In the order of ColumnId; a column added there needs its name at the same place here.
    static const char* const kNames[kColumns] = {"Time", "Try",  "Kind",           "Status",
                                                 "Size", "From", "Differing bytes"};
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
        section < kColumns) {
        return QString::fromLatin1(kNames[section]);
    }
    return QAbstractTableModel::headerData(section, orientation, role);
}

QString FailuresModel::HeaderText() const {
    QStringList names;
    for (int c = 0; c < kColumns; ++c) {
        names << headerData(c, Qt::Horizontal).toString();
    }
    return names.join(QLatin1Char('\t'));
}

// Same columns and separator as HeaderText, so copied rows line up under it. The row must exist.
QString FailuresModel::RowText(int row) const {
    QStringList cells;
    for (int c = 0; c < kColumns; ++c) {
        cells << Cell(At(row), c);
    }
    return cells.join(QLatin1Char('\t'));
}

// The one sort that Update takes to be the log's own order, which lets it append new rows without
// comparing.
bool FailuresModel::NaturalOrder() const {
    return sortColumn == Try && sortOrder == Qt::AscendingOrder;
}

// Both indices must lie within the current view, as they are looked up there. Swapping the
// operands for descending order, rather than negating the result, keeps equal keys from each
// coming before the other.
bool FailuresModel::Before(uint64_t a, uint64_t b) const {
    const ping::ProbeOutcome& x = view.At(a).outcome;
    const ping::ProbeOutcome& y = view.At(b).outcome;
    const auto key = [this](const ping::ProbeOutcome& o) {
        switch (sortColumn) {
            case Time:
                // All cases must return the same tuple type. The time is signed, so it goes into
                // the signed second half behind a constant zero.
                return std::make_tuple(uint64_t{0}, o.sentAtUs);
            case Kind:
                return std::make_tuple(KindRank(o.kind), int64_t{0});
            case Status:
                return std::make_tuple(uint64_t{o.status}, int64_t{0});
            case Size:
                return std::make_tuple(uint64_t{o.requestSize}, int64_t{o.replySize});
            case Differing:
                return std::make_tuple(uint64_t{o.differing.size()}, int64_t{0});
            default:
                return std::make_tuple(o.seq, int64_t{0});
        }
    };
    if (sortColumn == From && !(x.from == y.from)) {
        // By family, then the address' bytes (in network order, so numerically), then scope.
        int order = x.from.Family() - y.from.Family();
        if (order == 0) {
            order = std::memcmp(x.from.ToV6().s6_addr, y.from.ToV6().s6_addr, 16);
        }
        if (order == 0) {
            order = x.from.Scope() < y.from.Scope() ? -1 : 1;
        }
        return sortOrder == Qt::AscendingOrder ? order < 0 : order > 0;
    }
    // From has no case of its own in key: rows with the same address get here and sort by their
    // try number.
    const auto kx = key(x), ky = key(y);
    if (kx != ky) {
        return sortOrder == Qt::AscendingOrder ? kx < ky : ky < kx;
    }
    // Ties in the order they were handed in, so the order is total and stable.
    return sortOrder == Qt::AscendingOrder ? a < b : b < a;
}

void FailuresModel::Reorder(const std::function<void()>& change) {
    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // The selection and the current row follow their failures to their new rows.
    const QModelIndexList before = persistentIndexList();
    // Rows are about to move, but a log index keeps naming the same failure, so these are noted
    // before the change.
    std::vector<uint64_t> held;
    held.reserve(static_cast<size_t>(before.size()));
    for (const QModelIndex& i : before) {
        held.push_back(order[static_cast<size_t>(i.row())]);
    }
    change();
    if (!before.isEmpty()) {
        // The inverse of order, counted from view.first, so each held index is found without a
        // search. With first 100 and order 102, 100, 101 it holds 1, 2, 0. This needs order to
        // contain just the indices the view keeps.
        std::vector<int> rowOf(static_cast<size_t>(view.Kept()), -1);
        for (size_t r = 0; r < order.size(); ++r) {
            rowOf[static_cast<size_t>(order[r] - view.first)] = static_cast<int>(r);
        }
        QModelIndexList after;
        for (size_t i = 0; i < held.size(); ++i) {
            const int row =
                held[i] >= view.first ? rowOf[static_cast<size_t>(held[i] - view.first)] : -1;
            // A failure the log has dropped gets an invalid index, which takes it out of the
            // selection; the others keep their column.
            after << (row >= 0 ? index(row, before[i].column()) : QModelIndex());
        }
        changePersistentIndexList(before, after);
    }
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void FailuresModel::sort(int column, Qt::SortOrder how) {
    // A column out of range, -1 included, leaves the present order as it is.
    if (column < 0 || column >= kColumns) {
        return;
    }
    Reorder([&] {
        // Before reads these two, so they are set ahead of the sort, and inside Reorder so that
        // they change between its two signals.
        sortColumn = column;
        sortOrder = how;
        std::stable_sort(order.begin(), order.end(),
                         [this](uint64_t a, uint64_t b) { return Before(a, b); });
    });
}

void FailuresModel::Update(stats::FailureLog::View next) {
    // Steps are possible only within one run and without a gap. If 100 failures were known and the
    // new view starts at 150, no shown row is left and 100 to 149 were never seen, so all is
    // rebuilt.
    if (next.resets != view.resets || next.first > view.total || next.total < view.total) {
        beginResetModel();
        view = std::move(next);
        order.resize(static_cast<size_t>(view.Kept()));
        for (size_t i = 0; i < order.size(); ++i) {
            order[i] = view.first + i;
        }
        if (!NaturalOrder()) {
            std::stable_sort(order.begin(), order.end(),
                             [this](uint64_t a, uint64_t b) { return Before(a, b); });
        }
        endResetModel();
        return;
    }
    const uint64_t oldTotal = view.total;
    // No new failure: the view is taken over, but rows and selection stay and no signal goes out.
    if (next.total == oldTotal) {
        view = std::move(next);
        return;
    }
    // Kept apart because next is moved from before the merge below uses it.
    const uint64_t first = next.first;
    if (NaturalOrder()) {
        // Sorted as handed in: the old ones leave at the top, the new come in at the bottom.
        const auto gone = static_cast<int>(first - view.first);
        if (gone > 0) {
            beginRemoveRows({}, 0, gone - 1);
            order.erase(order.begin(), order.begin() + gone);
            endRemoveRows();
        }
        const int at = static_cast<int>(order.size());
        // The new total is read here, before the move. The view changes only after the old rows
        // are gone, so order never points below the view's first failure while a signal is
        // handled.
        beginInsertRows({}, at, at + static_cast<int>(next.total - oldTotal) - 1);
        view = std::move(next);
        for (uint64_t i = oldTotal; i < view.total; ++i) {
            order.push_back(i);
        }
        endInsertRows();
        return;
    }
    // Another order: the new ones sorted alone and merged in, in one pass over the rows.
    Reorder([&] {
        view = std::move(next);
        // Dropped indices must go before the first comparison, since Before would look them up in
        // the new view. remove_if keeps the others in sequence, so this part stays sorted, as the
        // merge requires.
        order.erase(
            std::remove_if(order.begin(), order.end(), [first](uint64_t i) { return i < first; }),
            order.end());
        const auto mid = static_cast<std::ptrdiff_t>(order.size());
        for (uint64_t i = oldTotal; i < view.total; ++i) {
            order.push_back(i);
        }
        const auto less = [this](uint64_t a, uint64_t b) { return Before(a, b); };
        // An unstable sort will do: Before decides ties by index, so no two rows are equal.
        std::sort(order.begin() + mid, order.end(), less);
        std::inplace_merge(order.begin(), order.begin() + mid, order.end(), less);
    });
}

}  // namespace statsview

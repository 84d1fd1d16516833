// Plots of chosen columns: scatter (coloured by a third column, Pareto front
// of the two plotted objectives highlighted, and beneath the table's designs
// those of a `known` table, such as the evaluated designs under infill
// proposals), histogram, parallel coordinates.
import { useCallback, useMemo, useState } from 'react';
import { Chart, type BrushBox, type ChartOption } from '../ui/Chart';
import { cellText, histogram, levelCounts, paretoFront, type Column, type Table } from '../data/dataset';
import { rowsInBox, type Selection } from '../data/selection';

type Kind = 'scatter' | 'histogram' | 'parallel';

// A perceptually even scale that stays readable on light and dark backgrounds.
const COLOUR_SCALE = ['#440154', '#3b528b', '#21918c', '#5ec962', '#fde725'];
// Colours told apart at a glance, one per level of a categorical column.
const LEVEL_COLOURS = ['#1f77b4', '#ff7f0e', '#2ca02c', '#d62728', '#9467bd', '#8c564b', '#e377c2', '#7f7f7f', '#bcbd22', '#17becf'];

// A value axis of a categorical column: one tick per level, named.
function levelAxis(col: Column) {
  const levels = col.levels ?? [];
  const codes = levels.map((_, i) => i);
  return { min: -0.5, max: levels.length - 0.5, axisTick: { customValues: codes },
    axisLabel: { customValues: codes, formatter: (v: number) => levels[v] ?? '' } };
}

// The colour legend of column `c` held in dimension `dimension`: a piece per
// level for a categorical column, a continuous scale for any other.
function colourMap(c: Column, dimension: number, seriesIndex?: number) {
  if (c.levels) {
    return { type: 'piecewise', dimension, seriesIndex, right: 0, top: 'middle', text: [c.name, ''], showLabel: true,
      pieces: c.levels.map((label, value) => ({ value, label, color: LEVEL_COLOURS[value % LEVEL_COLOURS.length] })) };
  }
  return { type: 'continuous', dimension, seriesIndex, min: finiteMin(c.values), max: finiteMax(c.values), right: 0, top: 'middle', calculable: true, text: [c.name, ''], inRange: { color: COLOUR_SCALE } };
}

function ColumnSelect(props: { label: string; columns: Column[]; value: number; onChange: (i: number) => void; allowNone?: boolean }) {
  return (
    <label className="inline">
      {props.label}{' '}
      <select aria-label={props.label} value={props.value} onChange={(e) => props.onChange(Number(e.target.value))}>
        {props.allowNone && <option value={-1}>(none)</option>}
        {props.columns.map((c, i) => <option key={c.id} value={i}>{c.name}</option>)}
      </select>
    </label>
  );
}

// Scatter points as [x, y, colour, row]; rows with a missing x or y are left out.
function points(x: Column, y: Column, c: Column | undefined, rows: Iterable<number>) {
  const out: number[][] = [];
  for (const i of rows) {
    if (Number.isNaN(x.values[i]) || Number.isNaN(y.values[i])) continue;
    out.push([x.values[i], y.values[i], c ? c.values[i] : 0, i]);
  }
  return out;
}

// `selected` designs are drawn over the others in the scatter; a box dragged over it selects the designs inside.
export function Plots({ table, known, selected, onSelect }: { table: Table; known?: Table; selected?: Selection; onSelect?: (s: Selection) => void }) {
  const cols = table.columns.filter((c) => c.role !== 'design id');
  const objectives = cols.map((c, i) => (c.role === 'objective' ? i : -1)).filter((i) => i >= 0);
  const [kind, setKind] = useState<Kind>('scatter');
  const [xi, setX] = useState(objectives[0] ?? 0);
  const [yi, setY] = useState(objectives[1] ?? Math.min(1, cols.length - 1));
  const [ci, setC] = useState(cols.length > 2 ? cols.length - 1 : -1);
  const [pareto, setPareto] = useState(objectives.length >= 2);
  const [maximize, setMaximize] = useState<[boolean, boolean]>([false, false]);

  const option: ChartOption | null = useMemo(() => {
    if (cols.length === 0) return null;
    const x = cols[xi] ?? cols[0], y = cols[yi] ?? cols[0], c = ci >= 0 ? cols[ci] : undefined;
    const axisName = (col: Column) => (col.unit ? `${col.name} [${col.unit}]` : col.name);
    if (kind === 'histogram' && x.levels) {
      return {
        tooltip: { trigger: 'axis' },
        xAxis: { type: 'category', name: axisName(x), data: x.levels },
        yAxis: { type: 'value', name: 'designs' },
        series: [{ type: 'bar', data: levelCounts(x), barCategoryGap: '20%' }],
      };
    }
    if (kind === 'histogram') {
      const h = histogram(x.values, 30);
      return {
        tooltip: { trigger: 'axis' },
        xAxis: { type: 'category', name: axisName(x), data: h.counts.map((_, i) => `${h.edges[i].toPrecision(3)}…${h.edges[i + 1].toPrecision(3)}`) },
        yAxis: { type: 'value', name: 'designs' },
        series: [{ type: 'bar', data: h.counts, barCategoryGap: '2%' }],
      };
    }
    if (kind === 'parallel') {
      const n = table.rows;
      // Parallel coordinates draw every line; beyond a few thousand, an even sample stays readable and quick.
      const step = Math.max(1, Math.ceil(n / 3000));
      const data: number[][] = [];
      for (let i = 0; i < n; i += step) data.push(cols.map((col) => col.values[i]));
      return {
        // Thousands of lines: drawn at once, not animated.
        animation: false,
        parallelAxis: cols.map((col, dim) => ({ dim, name: axisName(col), ...(col.levels ? levelAxis(col) : {}) })),
        parallel: { left: 60, right: c ? 130 : 60, top: 40, bottom: 30 },
        visualMap: c ? colourMap(c, ci) : undefined,
        series: [{ type: 'parallel', data, lineStyle: { width: 1, opacity: 0.4 } }],
      };
    }
    const all = Array.from({ length: table.rows }, (_, i) => i);
    // The known table's columns of the same names as the plotted ones.
    const kx = known?.columns.find((k) => k.name === x.name), ky = known?.columns.find((k) => k.name === y.name);
    const knownPoints = known && kx && ky ? points(kx, ky, undefined, Array.from({ length: known.rows }, (_, i) => i)) : null;
    const front = pareto ? paretoFront(x.values, y.values, maximize) : new Set<number>();
    const frontPoints = points(x, y, c, [...front]).sort((a, b) => a[0] - b[0]);
    return {
      tooltip: { trigger: 'item', formatter: (p: { value: number[] }) => `design ${table.columns[0].values[p.value[3]]}<br/>${x.name}: ${cellText(x, p.value[0])}<br/>${y.name}: ${cellText(y, p.value[1])}${c ? `<br/>${c.name}: ${cellText(c, p.value[2])}` : ''}` },
      grid: { left: 70, right: c ? 90 : 30, top: 30, bottom: 50 },
      // Axes at the plot's edges, not through zero.
      xAxis: { type: 'value', name: axisName(x), nameLocation: 'middle', nameGap: 30, scale: true, axisLine: { onZero: false }, ...(x.levels ? levelAxis(x) : {}) },
      yAxis: { type: 'value', name: axisName(y), scale: true, axisLine: { onZero: false }, ...(y.levels ? levelAxis(y) : {}) },
      visualMap: c ? colourMap(c, 2, 0) : undefined,
      // The box that selects designs, in the axes' values; the selection is drawn by the 'selected' series.
      ...(onSelect ? { brush: { xAxisIndex: 0, yAxisIndex: 0, brushType: 'rect', brushMode: 'single', transformable: false,
        outOfBrush: { colorAlpha: 1 }, brushStyle: { borderWidth: 1, color: 'rgba(228,87,46,0.08)', borderColor: '#e4572e' } } } : {}),
      legend: pareto || knownPoints ? { data: [...(knownPoints ? ['known designs'] : []), 'designs', ...(pareto ? ['Pareto front'] : [])], top: 0 } : undefined,
      series: [
        { name: 'designs', type: 'scatter', symbolSize: knownPoints ? 10 : 5, symbol: knownPoints ? 'diamond' : 'circle', data: points(x, y, c, all), large: table.rows > 5000, z: 4 },
        ...(knownPoints ? [{ name: 'known designs', type: 'scatter', symbolSize: 5, data: knownPoints, itemStyle: { color: '#999' }, z: 2,
          tooltip: { formatter: (p: { value: number[] }) => `known design<br/>${x.name}: ${p.value[0]}<br/>${y.name}: ${p.value[1]}` } }] : []),
        ...(selected && selected.size ? [{ name: 'selected', type: 'scatter', symbolSize: 9, data: points(x, y, c, selected), z: 6,
          itemStyle: { color: 'transparent', borderColor: '#e4572e', borderWidth: 2 } }] : []),
        ...(pareto ? [{ name: 'Pareto front', type: 'line', step: false, symbol: 'diamond', symbolSize: 9, data: frontPoints, itemStyle: { color: '#e4572e' }, lineStyle: { color: '#e4572e', width: 2 }, z: 5 }] : []),
      ],
    };
  }, [kind, xi, yi, ci, pareto, maximize, cols, table, known, selected, onSelect]);

  const brush = useCallback((box: BrushBox) => {
    if (!onSelect || cols.length === 0) return;
    const x = cols[xi] ?? cols[0], y = cols[yi] ?? cols[0];
    onSelect(box ? rowsInBox(x, y, box) : new Set());
  }, [onSelect, cols, xi, yi]);
  if (cols.length === 0) return <p className="muted">The data set has no columns to plot.</p>;
  return (
    <div className="plots">
      <div className="row">
        <select aria-label="Plot kind" value={kind} onChange={(e) => setKind(e.target.value as Kind)}>
          <option value="scatter">Scatter</option>
          <option value="histogram">Histogram</option>
          <option value="parallel">Parallel coordinates</option>
        </select>
        {kind !== 'parallel' && <ColumnSelect label="X" columns={cols} value={xi} onChange={setX} />}
        {kind === 'scatter' && <ColumnSelect label="Y" columns={cols} value={yi} onChange={setY} />}
        {kind !== 'histogram' && <ColumnSelect label="Colour" columns={cols} value={ci} onChange={setC} allowNone />}
        {kind === 'scatter' && (
          <>
            <label className="inline"><input type="checkbox" checked={pareto} onChange={(e) => setPareto(e.target.checked)} /> Pareto front</label>
            {pareto && (
              <>
                <label className="inline"><input type="checkbox" checked={maximize[0]} onChange={(e) => setMaximize([e.target.checked, maximize[1]])} /> max X</label>
                <label className="inline"><input type="checkbox" checked={maximize[1]} onChange={(e) => setMaximize([maximize[0], e.target.checked])} /> max Y</label>
              </>
            )}
          </>
        )}
      </div>
      {option && <Chart option={option} label={`${kind} plot`} onBrush={kind === 'scatter' && onSelect ? brush : undefined} />}
      {kind === 'scatter' && onSelect && <p className="muted">Drag a box over the designs to select them{selected?.size ? ` (${selected.size} selected; shown in the table too)` : ''}.</p>}
    </div>
  );
}

function finiteMin(v: Float64Array) { let m = Infinity; for (const x of v) if (x < m) m = x; return Number.isFinite(m) ? m : 0; }
function finiteMax(v: Float64Array) { let m = -Infinity; for (const x of v) if (x > m) m = x; return Number.isFinite(m) ? m : 1; }

// ECharts with only the parts the views use, so the bundle stays small.
import { useEffect, useRef } from 'react';
import * as echarts from 'echarts/core';
import { BarChart, CustomChart, LineChart, ParallelChart, ScatterChart } from 'echarts/charts';
import { BrushComponent, GridComponent, LegendComponent, ParallelComponent, TitleComponent, TooltipComponent, VisualMapComponent } from 'echarts/components';
import { CanvasRenderer } from 'echarts/renderers';

echarts.use([BarChart, CustomChart, LineChart, ParallelChart, ScatterChart, BrushComponent, GridComponent, LegendComponent,
  ParallelComponent, TitleComponent, TooltipComponent, VisualMapComponent, CanvasRenderer]);

// A box drawn over the chart's grid, in the axes' values; null when it was cleared.
export type BrushBox = { x: [number, number]; y: [number, number] } | null;

export type ChartOption = echarts.EChartsCoreOption;

// Without a height the chart fills its flex container.
// With `onBrush` a drag draws a box over the grid and reports it.
export function Chart({ option, height, label, onBrush }: { option: ChartOption; height?: number; label: string; onBrush?: (box: BrushBox) => void }) {
  const el = useRef<HTMLDivElement>(null);
  const chart = useRef<echarts.ECharts | null>(null);
  const brushed = useRef(onBrush);
  brushed.current = onBrush;
  const dark = document.documentElement.dataset.theme === 'dark';
  useEffect(() => {
    chart.current = echarts.init(el.current!, dark ? 'dark' : undefined);
    chart.current.on('brushEnd', (e: unknown) => {
      const area = (e as { areas?: { coordRange?: [[number, number], [number, number]] }[] }).areas?.[0];
      brushed.current?.(area?.coordRange ? { x: area.coordRange[0], y: area.coordRange[1] } : null);
    });
    const ro = new ResizeObserver(() => chart.current?.resize());
    ro.observe(el.current!);
    return () => { ro.disconnect(); chart.current?.dispose(); chart.current = null; };
  }, [dark]);
  useEffect(() => {
    chart.current?.setOption({ backgroundColor: 'transparent', ...option }, true);
    if (onBrush) {
      chart.current?.dispatchAction({ type: 'takeGlobalCursor', key: 'brush', brushOption: { brushType: 'rect', brushMode: 'single' } });
    }
  }, [option, dark, onBrush !== undefined]);
  return <div ref={el} className="chart" role="img" aria-label={label} style={height ? { height } : undefined} />;
}

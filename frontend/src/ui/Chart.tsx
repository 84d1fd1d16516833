// ECharts with only the parts the views use, so the bundle stays small.
import { useEffect, useRef } from 'react';
import * as echarts from 'echarts/core';
import { BarChart, CustomChart, LineChart, ParallelChart, ScatterChart } from 'echarts/charts';
import { GridComponent, LegendComponent, ParallelComponent, TitleComponent, TooltipComponent, VisualMapComponent } from 'echarts/components';
import { CanvasRenderer } from 'echarts/renderers';

echarts.use([BarChart, CustomChart, LineChart, ParallelChart, ScatterChart, GridComponent, LegendComponent, ParallelComponent,
  TitleComponent, TooltipComponent, VisualMapComponent, CanvasRenderer]);

export type ChartOption = echarts.EChartsCoreOption;

// Without a height the chart fills its flex container.
export function Chart({ option, height, label }: { option: ChartOption; height?: number; label: string }) {
  const el = useRef<HTMLDivElement>(null);
  const chart = useRef<echarts.ECharts | null>(null);
  const dark = document.documentElement.dataset.theme === 'dark';
  useEffect(() => {
    chart.current = echarts.init(el.current!, dark ? 'dark' : undefined);
    const ro = new ResizeObserver(() => chart.current?.resize());
    ro.observe(el.current!);
    return () => { ro.disconnect(); chart.current?.dispose(); chart.current = null; };
  }, [dark]);
  useEffect(() => { chart.current?.setOption({ backgroundColor: 'transparent', ...option }, true); }, [option, dark]);
  return <div ref={el} className="chart" role="img" aria-label={label} style={height ? { height } : undefined} />;
}

// A text area with the expression highlighted under it as it is typed, token
// kinds as the service's tokenizer sees them.
import { useRef } from 'react';
import { highlight, type ExpressionLanguage } from '../expr/tokenizer';

export function ExpressionInput(props: { language: ExpressionLanguage; value: string; onChange: (v: string) => void; id?: string; label: string }) {
  const back = useRef<HTMLPreElement>(null);
  const runs = highlight(props.language, props.value);
  return (
    <div className="expr">
      <pre ref={back} className="expr-back" aria-hidden>
        {runs.map((r, i) => <span key={i} className={`tok-${r.cls}`}>{r.text}</span>)}
        {'\n'}
      </pre>
      <textarea id={props.id} aria-label={props.label} spellCheck={false} value={props.value} rows={2}
        data-language={props.language}
        onChange={(e) => props.onChange(e.target.value)}
        onScroll={(e) => { if (back.current) back.current.scrollTop = e.currentTarget.scrollTop; }} />
    </div>
  );
}

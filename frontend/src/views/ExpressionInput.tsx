// A text area with the expression highlighted under it as it is typed, token
// kinds as the service's tokenizer sees them. In a node's form the service
// checks it as it is typed: its findings are underlined and listed, and the
// input's columns, the functions and constants complete the word being typed.
import { createContext, useContext, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { highlight, type ExpressionLanguage } from '../expr/tokenizer';
import { asName, completionsFor, markSegments, wordAt, type Completion, type ExpressionCheck } from '../editor/expressionCheck';

// What a node's form hands its expression fields: the service's check, and
// where a field says whether it holds an error (the form does not apply then).
export interface ExpressionChecking {
  check: (expression: string) => Promise<ExpressionCheck>;
  report: (field: string, hasError: boolean) => void;
}
export const ExpressionCheckContext = createContext<ExpressionChecking | null>(null);

export function ExpressionInput(props: { language: ExpressionLanguage; value: string; onChange: (v: string) => void; id?: string; label: string }) {
  const back = useRef<HTMLPreElement>(null);
  const marks = useRef<HTMLPreElement>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  const checking = useContext(ExpressionCheckContext);
  const [check, setCheck] = useState<{ text: string; answer: ExpressionCheck } | null>(null);
  const [checkError, setCheckError] = useState<string | null>(null);
  const [caret, setCaret] = useState<number | null>(null);
  const [chosen, setChosen] = useState(0);
  const runs = highlight(props.language, props.value);
  // Where the caret goes once a completion's text is in the field: set as the
  // new value is drawn, before any further key reaches it.
  const pendingCaret = useRef<number | null>(null);
  useLayoutEffect(() => {
    const at = pendingCaret.current;
    if (at === null || !area.current) return;
    pendingCaret.current = null;
    area.current.focus();
    area.current.setSelectionRange(at, at);
  }, [props.value]);

  // Checked a moment after the last keystroke; an answer for an older text is dropped.
  useEffect(() => {
    if (!checking) return;
    let stale = false;
    const text = props.value;
    const t = setTimeout(() => {
      checking.check(text).then((answer) => { if (!stale) { setCheck({ text, answer }); setCheckError(null); } },
        (e) => { if (!stale) setCheckError(e instanceof Error ? e.message : String(e)); });
    }, 250);
    return () => { stale = true; clearTimeout(t); };
  }, [checking, props.value]);
  const current = check && check.text === props.value ? check.answer : null;
  // An empty expression is taken (a node is configured step by step) and fails at the run: it does not hold up Apply.
  const hasError = current ? !current.valid && props.value.trim() !== '' : false;
  useEffect(() => {
    if (checking && props.id) checking.report(props.id, hasError);
  }, [checking, props.id, hasError]);
  useEffect(() => () => { if (checking && props.id) checking.report(props.id, false); }, [checking, props.id]);

  const { start, word } = caret === null ? { start: 0, word: '' } : wordAt(props.value, caret);
  const options = completionsFor(word, check?.answer ?? null);
  const insertAt = (c: Completion, from: number, to: number) => {
    const text = props.value;
    const insert = c.kind === 'column' ? asName(c.text, props.language) : c.text;
    props.onChange(text.slice(0, from) + insert + text.slice(to));
    const at = from + insert.length;
    setCaret(at);
    setChosen(0);
    pendingCaret.current = at;
  };
  // A completion replaces the word typed so far; a column picked from the list goes where the caret was.
  const accept = (c: Completion) => insertAt(c, start, caret ?? start);
  const pick = (c: Completion) => {
    const a = area.current;
    insertAt(c, a?.selectionStart ?? props.value.length, a?.selectionEnd ?? props.value.length);
  };
  const sync = (e: React.UIEvent<HTMLTextAreaElement>) => {
    for (const p of [back.current, marks.current]) if (p) p.scrollTop = e.currentTarget.scrollTop;
  };

  return (
    <div className="expr-field">
      <div className="expr">
        <pre ref={back} className="expr-back" aria-hidden>
          {runs.map((r, i) => <span key={i} className={`tok-${r.cls}`}>{r.text}</span>)}
          {'\n'}
        </pre>
        {current && !current.valid && (
          <pre ref={marks} className="expr-marks" aria-hidden>
            {markSegments(props.value, current.findings).map((s, i) => (s.bad ? <mark key={i}>{s.text}</mark> : <span key={i}>{s.text}</span>))}
            {'\n'}
          </pre>
        )}
        <textarea ref={area} id={props.id} aria-label={props.label} spellCheck={false} value={props.value} rows={2}
          data-language={props.language} aria-invalid={hasError}
          onChange={(e) => { props.onChange(e.target.value); setCaret(e.target.selectionStart); setChosen(0); }}
          onSelect={(e) => setCaret(e.currentTarget.selectionStart)}
          onBlur={() => setTimeout(() => setCaret(null), 150)}
          onKeyDown={(e) => {
            if (options.length === 0) return;
            if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
              e.preventDefault();
              setChosen((c) => (c + (e.key === 'ArrowDown' ? 1 : options.length - 1)) % options.length);
            } else if (e.key === 'Tab' || (e.key === 'Enter' && !e.shiftKey)) {
              e.preventDefault();
              accept(options[Math.min(chosen, options.length - 1)]);
            } else if (e.key === 'Escape') {
              setCaret(null);
            }
          }}
          onScroll={sync} />
      </div>
      {options.length > 0 && (
        <ul className="expr-completions" role="listbox" aria-label={`Complete ${word}`}>
          {options.map((c, i) => (
            <li key={`${c.kind}:${c.text}`} role="option" aria-selected={i === chosen} className={i === chosen ? 'chosen' : ''}
              onMouseDown={(e) => { e.preventDefault(); accept(c); }}>
              {c.text} <span className="muted">{c.kind}</span>
            </li>
          ))}
        </ul>
      )}
      {current && current.findings.length > 0 && (
        <ul className="expr-findings" role="alert">
          {current.findings.map((f, i) => <li key={i}>{f.message} <span className="muted">(at {f.start + 1})</span></li>)}
        </ul>
      )}
      {check && (
        <div className="expr-columns muted">
          {check.answer.columns_known ? (
            <>Columns: {check.answer.columns.map((c) => (
              <button key={c} type="button" className="chip" onClick={() => pick({ text: c, kind: 'column' })}
                onMouseDown={(e) => e.preventDefault()}>{c}</button>
            ))}</>
          ) : check.answer.columns_message}
        </div>
      )}
      {checkError && <div className="muted">The expression could not be checked: {checkError}</div>}
    </div>
  );
}

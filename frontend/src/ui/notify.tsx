// Messages to the user: every failed request ends up here with the service's
// own text, so nothing fails silently.
import { createContext, useCallback, useContext, useState, type ReactNode } from 'react';
import { messageOf } from '../api/client';

interface Note { id: number; text: string; kind: 'error' | 'info' }
const Ctx = createContext<(text: string, kind?: Note['kind']) => void>(() => undefined);

let nextId = 1;
export function NotifyProvider({ children }: { children: ReactNode }) {
  const [notes, setNotes] = useState<Note[]>([]);
  const notify = useCallback((text: string, kind: Note['kind'] = 'error') => {
    const id = nextId++;
    setNotes((n) => [...n.slice(-4), { id, text, kind }]);
    setTimeout(() => setNotes((n) => n.filter((x) => x.id !== id)), kind === 'error' ? 10_000 : 4_000);
  }, []);
  return (
    <Ctx.Provider value={notify}>
      {children}
      <div className="notes" role="status">
        {notes.map((n) => (
          <div key={n.id} className={`note note-${n.kind}`} onClick={() => setNotes((x) => x.filter((y) => y.id !== n.id))}>
            {n.text}
          </div>
        ))}
      </div>
    </Ctx.Provider>
  );
}

export const useNotify = () => useContext(Ctx);

// Runs an action and reports its failure; answers undefined when it failed.
export function useGuard() {
  const notify = useNotify();
  return useCallback(
    async <R,>(action: () => Promise<R>, what?: string): Promise<R | undefined> => {
      try {
        return await action();
      } catch (e) {
        notify(what ? `${what}: ${messageOf(e)}` : messageOf(e));
        return undefined;
      }
    },
    [notify],
  );
}

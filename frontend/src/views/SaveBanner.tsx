// Stays above the canvas for as long as the workflow's last save failed: a
// message that faded away would let the user go on editing unaware that
// the database does not take the changes.
export function SaveBanner({ failure }: { failure: string | null }) {
  if (failure === null) return null;
  return (
    <div className="save-banner" role="alert">
      {/* The service's reason may quote a whole statement: it scrolls within a few lines. */}
      <p className="save-banner-reason"><strong>Changes to this workflow could not be saved:</strong> {failure}</p>
      <p>A change you made then was not kept (the workflow shows what is stored); the results of a run in the background are kept and saved as soon as the database takes them.</p>
    </div>
  );
}

// Stays above the canvas for as long as the workflow's last save failed: a
// message that faded away would let the user go on editing unaware that
// nothing of it is stored.
export function SaveBanner({ failure }: { failure: string | null }) {
  if (failure === null) return null;
  return (
    <div className="save-banner" role="alert">
      {/* The service's reason may quote a whole statement: it scrolls within a few lines. */}
      <p className="save-banner-reason"><strong>Changes to this workflow could not be saved:</strong> {failure}</p>
      <p>They are not stored yet and would be lost if the service restarted; the next change that saves stores them all.</p>
    </div>
  );
}

// "Select Filter": a drop-down of the source's query filters.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useAppDispatch } from '../hooks';
import { sortBy, type Rec } from '../../state/migration/entries';
import { chooseQueryFilter } from '../../state/migration/queryFilter';

export function QueryFilterSelect({ filters, disabled }: { filters: Rec[]; disabled: boolean }) {
  const dispatch = useAppDispatch();
  const [open, setOpen] = useState(false);
  const [marked, setMarked] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const options = sortBy(filters, (f) => f.name);

  useEffect(() => {
    if (!open) return;
    const outside = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) setOpen(false);
    };
    const blur = () => setOpen(false);
    document.addEventListener('mousedown', outside);
    window.addEventListener('blur', blur);
    return () => {
      document.removeEventListener('mousedown', outside);
      window.removeEventListener('blur', blur);
    };
  }, [open]);

  const choose = (f: Rec | undefined) => {
    setOpen(false);
    if (f) void dispatch(chooseQueryFilter(f.id));
  };

  const onKey = (e: KeyboardEvent) => {
    if (!open) return;
    if (e.key === 'Escape' || e.key === 'Tab') setOpen(false);
    else if (e.key === 'ArrowDown') setMarked((m) => (m + 1) % options.length);
    else if (e.key === 'ArrowUp') setMarked((m) => (m - 1 + options.length) % options.length);
    else if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      choose(options[marked]);
    } else if (/^[a-z0-9]$/i.test(e.key)) {
      const i = options.findIndex((f) => String(f.name).toLowerCase().startsWith(e.key.toLowerCase()));
      if (i >= 0) setMarked(i);
    }
  };

  return (
    <div className="dropdown" ref={box} onKeyDown={onKey}>
      <button type="button" className="btn" disabled={disabled} onClick={() => setOpen(!open)} data-testid="query-filter-button">
        <i className="fa fa-filter" aria-hidden /> Select Filter
      </button>
      {open && (
        <ul className="dropdown-list" role="listbox" data-testid="query-filter-list">
          {options.map((f, i) => (
            <li
              key={f.id}
              role="option"
              aria-selected={i === marked}
              className={i === marked ? 'marked' : ''}
              data-testid={`query-filter-option-${f.id}`}
              onClick={() => choose(f)}
            >
              {f.name}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

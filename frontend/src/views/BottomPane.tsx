// The compare page's bottom pane: resizable at its top edge only, never lower
// than 200 px; the size the user leaves it at is stored as the footer offset.
import type { ReactNode } from 'react';
import { Resizable } from 're-resizable';
import { useAppDispatch, useAppSelector } from './hooks';
import { BOTTOM_PANE_BASE_HEIGHT } from '../state/selectors';
import { setFooterOffset } from '../state/gui';
import { persistState } from '../state/app';

const TOP_ONLY = {
  top: true,
  right: false,
  bottom: false,
  left: false,
  topRight: false,
  bottomRight: false,
  bottomLeft: false,
  topLeft: false,
};

export function BottomPane({ children }: { children: ReactNode }) {
  const dispatch = useAppDispatch();
  const footerOffset = useAppSelector((s) => s.gui.footerOffset);
  // While a drag runs the box follows the pointer by itself; the stored
  // offset changes only when the drag ends.
  const height = BOTTOM_PANE_BASE_HEIGHT + footerOffset;
  return (
    <Resizable
      className="bottom-pane"
      size={{ width: '100%', height }}
      minHeight={BOTTOM_PANE_BASE_HEIGHT}
      enable={TOP_ONLY}
      onResizeStop={(_e, _dir, _el, delta) => {
        dispatch(setFooterOffset(footerOffset + delta.height));
        void dispatch(persistState());
      }}
    >
      {children}
    </Resizable>
  );
}

// Action records of this program carry their fields beside `type` (for
// example {type: "GUI_SET_THEME", theme}), not under a `payload` member, so
// the creators are made here rather than with the toolkit's own helper. The
// result works with the toolkit's reducer builder (`addCase`) and has `match`.

export type ActionOf<T extends string, F> = { type: T } & F;

export type RecordCreator<T extends string, A extends unknown[], F> = ((...args: A) => ActionOf<T, F>) & {
  type: T;
  toString(): T;
  match(action: unknown): action is ActionOf<T, F>;
};

export function defineAction<T extends string, A extends unknown[] = [], F extends object = object>(
  type: T,
  build?: (...args: A) => F,
): RecordCreator<T, A, F> {
  const creator = (...args: A) => ({ ...(build ? build(...args) : ({} as F)), type }) as ActionOf<T, F>;
  return Object.assign(creator, {
    type,
    toString: () => type,
    match: (action: unknown): action is ActionOf<T, F> =>
      typeof action === 'object' && action !== null && (action as { type?: unknown }).type === type,
  });
}

/** One case of a `plainReducer`: the records it answers and the next state (undefined: unchanged). */
export interface PlainCase<S> {
  match: (action: unknown) => boolean;
  run: (state: S, action: any) => S | undefined;
}

/**
 * A reducer for slices whose cases build the next state themselves, as new
 * objects that share what did not change. The toolkit's reducers would run
 * each case through Immer, which walks and freezes every object the new
 * state reaches that is not frozen yet: for slices of 100,000s of entries
 * that walk costs more than the case itself.
 */
export function plainReducer<S>(
  initial: S,
  cases: (on: <A>(creator: { match(action: unknown): action is A }, run: (state: S, action: A) => S | undefined) => PlainCase<S>) => PlainCase<S>[],
): (state: S | undefined, action: { type: string }) => S {
  const list = cases((creator, run) => ({ match: (a) => creator.match(a), run }));
  return (state = initial, action) => {
    for (const c of list) if (c.match(action)) return c.run(state, action) ?? state;
    return state;
  };
}

import { Provider } from 'react-redux';
import { HashRouter } from 'react-router-dom';
import type { AppStore, Services } from '../state/store';
import { Frame } from './Frame';
import { ServicesContext } from './hooks';

/** The store provider, inside it the router over the hash, inside that the frame. */
export function App({ store, services }: { store: AppStore; services: Services }) {
  return (
    <Provider store={store}>
      <ServicesContext.Provider value={services}>
        <HashRouter future={{ v7_startTransition: true, v7_relativeSplatPath: true }}>
          <Frame />
        </HashRouter>
      </ServicesContext.Provider>
    </Provider>
  );
}

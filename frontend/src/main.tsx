import { createRoot } from 'react-dom/client';
import { Provider } from 'react-redux';
import { HashRouter } from 'react-router-dom';
import 'font-awesome/css/font-awesome.css';
import 'react-toastify/ReactToastify.css';
import './styles/app.css';
import { hostBridge } from './bridge/bridge';
import { createAppStore } from './state/store';
import { Frame } from './views/Frame';
import { ServicesContext } from './views/hooks';

const { store, services } = createAppStore(hostBridge());

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <Provider store={store}>
      <ServicesContext.Provider value={services}>
        <HashRouter>
          <Frame />
        </HashRouter>
      </ServicesContext.Provider>
    </Provider>,
  );
}
